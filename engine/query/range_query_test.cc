/*
 * Exercises range queries on small indexes built in temporary folders, first over a term
 * dictionary, then over fast-field columns, and last over RangeDocSet alone. A typical test writes
 * documents into one segment, opens a searcher on it, builds a weight from a pair of bounds and
 * drains the scorer into a list of document ids. The two fixtures own the folder, index and
 * segment, and the segment has to be written before a searcher is opened. Some tests also cast the
 * weight or scorer to its concrete type, because the choice of a cheaper path does not show in the
 * matching documents.
 */
#include "engine/query/range_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "engine/columnar/columnar_test_util.h"
#include "engine/common/ordered_u64.h"
#include "engine/document/compact_doc.h"
#include "engine/query/const_scorer.h"
#include "engine/query/boolean_query.h"
#include "engine/query/fast_field_range_query.h"
#include "engine/query/query_test_util.h"
#include "engine/query/range_doc_set.h"
#include "engine/query/term_bitset.h"
#include "engine/query/term_query.h"

namespace quillon {
namespace {

using namespace testing_util;

using TermBounds = BoundsRange<Term>;

// Reads doc() before the first advance(), since a new scorer already stands on its first match;
// starting with advance() would lose that document. The scorer is used up afterwards.
std::vector<DocId> docs_of(Scorer& scorer) {
  std::vector<DocId> out;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) out.push_back(d);
  return out;
}

// Records a failure and returns an empty list instead of asserting, because the fatal gtest macros
// only work in functions returning void.
std::vector<DocId> weight_docs(const Weight& weight, const SegmentReader& reader, Score boost = 1.0f) {
  auto scorer = weight.scorer(reader, boost);
  EXPECT_TRUE(scorer.ok()) << scorer.error();
  if (!scorer.ok()) return {};
  return docs_of(**scorer);
}

// Short forms that keep the case tables readable: inc takes the bound itself in, exc leaves it
// out, open sets no limit.
Bound<Term> inc(Term t) { return Bound<Term>::included(std::move(t)); }
Bound<Term> exc(Term t) { return Bound<Term>::excluded(std::move(t)); }
Bound<Term> open() { return Bound<Term>::unbounded(); }

// ---- over the inverted index ----

class InvertedRangeTest : public ::testing::Test {
 protected:
  // tag (raw, not fast): doc 0 "b", 1 "c", 2 "d", 3 "a", 4 "c", 5 none.
  void SetUp() override {
    // Term order differs from document order ("a" is in document 3), and "c" is in two documents,
    // so the results show that ids come out sorted by document and that one term may bring
    // several.
    std::vector<TestDoc> docs = {{"x", "b", {}}, {"x", "c", {}}, {"x", "d", {}},
                                 {"x", "a", {}}, {"x", "c", {}}, {"x", "", {}}};
    segment_ = write_test_segment(index_, docs);
  }
  // Goes through RangeQuery rather than building the weight directly, so each case also checks
  // that this field is answered by the inverted index. The searcher is a local that stays alive
  // until the ids are collected.
  std::vector<DocId> range(Bound<Term> lower, Bound<Term> upper) {
    const TestSearcher searcher = TestSearcher::open(index_, {*segment_});
    RangeQuery query(TermBounds{std::move(lower), std::move(upper)});
    auto weight = query.weight(ScoringMode::disabled(searcher.schema()));
    EXPECT_TRUE(weight.ok());
    EXPECT_NE(dynamic_cast<InvertedIndexRangeWeight*>(weight->get()), nullptr);
    return weight_docs(**weight, searcher.segment_reader(0));
  }
  static Term tag(std::string_view text) { return Term::from_text(kTag, text); }

  // The order of these members matters: index_ is initialised from folder_, so the folder must be
  // declared first, and it is then also destroyed last.
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
  std::optional<Segment> segment_;
};

TEST_F(InvertedRangeTest, BoundsOfEveryKind) {
  struct Case {
    Bound<Term> lower;
    Bound<Term> upper;
    std::vector<DocId> docs;
  };
  // For example, an open lower end with "b" included takes the terms "a" (document 3) and "b"
  // (document 0), which gives {0, 3} in document order.
  const std::vector<Case> cases = {
      {inc(tag("b")), inc(tag("c")), {0, 1, 4}},
      {exc(tag("b")), inc(tag("c")), {1, 4}},
      {inc(tag("b")), exc(tag("c")), {0}},
      {exc(tag("b")), exc(tag("c")), {}},
      {open(), inc(tag("b")), {0, 3}},
      {inc(tag("c")), open(), {1, 2, 4}},
      {inc(tag("bb")), inc(tag("cc")), {1, 4}},  // bounds between keys
      {inc(tag("d")), inc(tag("a")), {}},        // lower above upper
      {inc(tag("e")), open(), {}},               // no key in range
  };
  // The trace prints the bounds, so a failure inside the shared helper can be tied to its row.
  for (const Case& c : cases) {
    SCOPED_TRACE(bounds_debug_string(TermBounds{c.lower, c.upper}));
    EXPECT_EQ(range(c.lower, c.upper), c.docs);
  }
}

TEST_F(InvertedRangeTest, ExplainCountAndDebugText) {
  const TestSearcher searcher = TestSearcher::open(index_, {*segment_});
  const SegmentReader& reader = searcher.segment_reader(0);
  // The range covers "a" and "b" but not "c", so documents 3 and 0 match, and the scorer starts on
  // 0.
  RangeQuery query(TermBounds{inc(tag("a")), exc(tag("c"))});
  EXPECT_EQ(query.debug_string(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=1, type=Str, \"a\")), "
            "upper_bound: Excluded(Term(field=1, type=Str, \"c\")) } }");
  auto weight = query.weight(ScoringMode::enabled(searcher)).value();
  EXPECT_EQ(weight->count(reader).value(), 2u);
  EXPECT_EQ(query.count(searcher).value(), 2u);
  // Every document scores the boost; explain says 1.0 whatever the boost.
  auto scorer = weight->scorer(reader, 3.0f).value();
  EXPECT_EQ(scorer->doc(), 0u);
  EXPECT_EQ(scorer->score(), 3.0f);
  const Explanation explanation = query.explain(searcher, DocAddress{0, 3}).value();
  EXPECT_EQ(explanation.value(), 1.0f);
  EXPECT_EQ(explanation.description(), "RangeQuery");
  // Document 1 holds "c", the excluded upper bound, so explain returns an error rather than a zero
  // score.
  const auto refused = query.explain(searcher, DocAddress{0, 1});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "An invalid argument was passed: 'Document #(1) does not match'");
  // A range reports no terms to the visitor, although both of its bounds hold one.
  int visited = 0;
  query.query_terms([&](const Term&, bool) { ++visited; });
  EXPECT_EQ(visited, 0);
}

TEST_F(InvertedRangeTest, TermLimitTakesTheFirstTermsOfTheRange) {
  const TestSearcher searcher = TestSearcher::open(index_, {*segment_});
  // The weight takes plain value bytes, without field or type code, so the bounds are made from
  // the text and not from a Term.
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Built apart: the compiler's flow analysis under the sanitizers takes
  // the unbounded bound's empty value for an uninitialised one when the two
  // are made inside the call.
  BoundsRange<std::vector<uint8_t>> from_a{Bound<std::vector<uint8_t>>::included(bytes("a")),
                                           Bound<std::vector<uint8_t>>::unbounded()};
  // Without the limit of 2 the range would also take "c" and "d", adding documents 1, 2 and 4.
  InvertedIndexRangeWeight limited(kTag, std::move(from_a), 2);
  // a (doc 3) and b (doc 0) only.
  EXPECT_EQ(weight_docs(limited, searcher.segment_reader(0)), (std::vector<DocId>{0, 3}));
}

// Mend: a range over the term dictionary is bound like the automaton walks
// (kMaxMatchedTerms terms per segment, then the limit error) and stops once
// the search's cancel flag is set, wherever it sits in the query.
TEST(InvertedRangeBoundTest, TooManyTermsFailAndACancelledSearchStops) {
  TempFolder folder;
  Index index = create_index(folder, search_test_schema());
  // Terms t000000 .. t100000 spread over 100 documents.
  std::vector<CompactDoc> docs(100);
  // The inclusive end gives one term more than the limit, 100001 in all, so a single excluded term
  // decides between success and failure.
  for (uint64_t t = 0; t <= kMaxMatchedTerms; ++t) {
    std::string text = std::to_string(t);
    // Zero padding to six digits makes byte order agree with numeric order: 42 becomes t000042.
    // The min keeps the unsigned subtraction from wrapping should a number have more than six
    // digits. Document d receives the terms whose number leaves remainder d when divided by 100.
    docs[t % 100].add_field_value(kTag, OwnedValue::str("t" + std::string(6 - std::min<size_t>(6, text.size()), '0') + text));
  }
  const Segment segment = write_segment(index, docs);
  const TestSearcher searcher = TestSearcher::open(index, {segment});
  const SegmentReader& reader = searcher.segment_reader(0);
  auto tag = [](std::string_view text) { return Term::from_text(kTag, text); };

  // Exactly the limit: every document; one term more fails, by scorer and
  // by count alike.
  EXPECT_EQ(RangeQuery(TermBounds{open(), exc(tag("t100000"))}).count(searcher).value(), 100u);
  // Both ranges cover all 100001 terms, one with an open lower end and one with an open upper end.
  // The key "t" is not in the dictionary but sorts before all that are.
  for (const TermBounds& bounds : {TermBounds{open(), inc(tag("t100000"))}, TermBounds{inc(tag("t")), open()}}) {
    SCOPED_TRACE(bounds_debug_string(bounds));
    const auto refused = RangeQuery(bounds).count(searcher);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), QuillonError::Kind::kInvalidArgument);
    EXPECT_EQ(*refused.error().text(),
              "The query matches more than 100000 terms of field \"tag\" in one segment; make it more specific");
  }
  // A phrase prefix's expansions still take the first terms silently.
  InvertedIndexRangeWeight first_two(kTag, {Bound<std::vector<uint8_t>>::unbounded(), Bound<std::vector<uint8_t>>::unbounded()}, 2);
  // The first two terms, t000000 and t000001, sit in documents 0 and 1. Given a term limit, the
  // weight cuts the walk short where the ranges above were refused.
  EXPECT_EQ(weight_docs(first_two, reader), (std::vector<DocId>{0, 1}));

  // The cancel flag reaches the range through the boolean query around it.
  std::atomic<bool> cancel{false};
  // Each clause spans 10000 terms, t050000 to t059999 and t000000 to t009999. That is below the
  // limit, and each run reaches all 100 documents, so the conjunction keeps 100.
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(Occur::kMust, std::make_unique<RangeQuery>(TermBounds{inc(tag("t05")), exc(tag("t06"))}));
  clauses.emplace_back(Occur::kMust, std::make_unique<RangeQuery>(TermBounds{inc(tag("t00")), exc(tag("t01"))}));
  const BooleanQuery both(std::move(clauses));
  // The weight keeps a pointer to the flag, not its value, so the flag must outlive the weight;
  // here it is declared first.
  auto weight = both.weight(ScoringMode::disabled(searcher.schema()).with_cancel_flag(&cancel)).value();
  EXPECT_EQ(weight->count(reader).value(), 100u);
  // The same weight is used again after the flag is set, which shows that the flag is read during
  // the walk and not only when the weight is built.
  cancel.store(true);
  // Cancellation arrives as an interrupted I/O error, which callers can tell from the
  // invalid-argument error of the term limit. ASSERT_NE needs this lambda to return void.
  auto expect_cancelled = [](const QuillonError& error) {
    ASSERT_NE(error.io_error(), nullptr) << error;
    EXPECT_EQ((*error.io_error())->kind(), IoErrorKind::kInterrupted);
  };
  const auto counted = weight->count(reader);
  ASSERT_FALSE(counted.ok());
  expect_cancelled(counted.error());
  const auto scored = weight->scorer(reader, 1.0f);
  ASSERT_FALSE(scored.ok());
  expect_cancelled(scored.error());
  // Without the flag the same query is not stopped.
  EXPECT_EQ(both.count(searcher).value(), 100u);
}

// No index is written here: the choice of weight and the refusals depend on the schema and the
// bounds alone.
TEST(RangeQueryTest, WeightChoiceAndRefusals) {
  TempFolder folder;
  SchemaBuilder builder;
  const Field facet = builder.add_field(FieldEntry("cat", FieldType::new_facet({})));
  // Indexed but not fast, the combination that a range on JSON refuses.
  JsonObjectOptions json_options;
  json_options.indexing = TextFieldIndexing{};
  const Field json = builder.add_field(FieldEntry("attrs", FieldType::new_json_object(json_options)));
  const Field fast = builder.add_field(FieldEntry("n", FieldType::new_u64({.indexed = true, .fast = true})));
  const Schema schema = std::move(builder).build();
  const ScoringMode mode = ScoringMode::disabled(schema);

  auto fast_weight = RangeQuery(TermBounds{inc(Term::from_u64(fast, 1)), open()}).weight(mode);
  ASSERT_TRUE(fast_weight.ok());
  EXPECT_NE(dynamic_cast<FastFieldRangeWeight*>(fast_weight->get()), nullptr);

  // Facets count as fast but are answered by the inverted index.
  auto facet_weight = RangeQuery(TermBounds{inc(Term::from_facet(facet, Facet::root())), open()}).weight(mode);
  ASSERT_TRUE(facet_weight.ok());
  EXPECT_NE(dynamic_cast<InvertedIndexRangeWeight*>(facet_weight->get()), nullptr);

  // A JSON term is laid out as path, zero byte, type code, value. The pieces are appended one by
  // one because a plain string literal would be cut at the zero byte.
  const std::string path = std::string("a") + '\0' + 's' + "x";
  auto json_weight = RangeQuery(TermBounds{inc(Term(json, Type::kJson, path)), open()}).weight(mode);
  ASSERT_FALSE(json_weight.ok());
  EXPECT_EQ(*json_weight.error().text(), "RangeQuery on JSON is only supported for fast fields currently");

  // With both ends open neither bound carries a term, so there is no field from which to choose a
  // weight.
  auto unbounded = RangeQuery(TermBounds{open(), open()}).weight(mode);
  ASSERT_FALSE(unbounded.ok());
  EXPECT_EQ(*unbounded.error().text(), "At least one bound must be set");
}

// The result serves as an excluded upper bound: all strings starting with 61 62 sort below 61 63.
// For 61 FF the last byte cannot grow, so it is dropped and 61 becomes 62.
TEST(PrefixEndTest, DropsTrailingFfBytesAndIncrements) {
  using Bytes = std::vector<uint8_t>;
  EXPECT_EQ(prefix_end(Bytes{0x61, 0x62}), (Bytes{0x61, 0x63}));
  EXPECT_EQ(prefix_end(Bytes{0x61, 0xFF}), (Bytes{0x62}));
  EXPECT_EQ(prefix_end(Bytes{0xFF, 0xFF}), std::nullopt);
  EXPECT_EQ(prefix_end(Bytes{}), std::nullopt);
}

// ---- over fast fields ----

class FastFieldRangeTest : public ::testing::Test {
 protected:
  // Fields are numbered in the order they are added, and the debug text expected further down
  // relies on num being field 0. The index is optional because it can only be created once the
  // schema is built in this body.
  FastFieldRangeTest() {
    SchemaBuilder builder;
    num_ = builder.add_field(FieldEntry("num", FieldType::new_u64({.indexed = true, .fast = true})));
    opt_ = builder.add_field(FieldEntry("opt", FieldType::new_i64({.fast = true})));
    TextOptions name;
    name.fast = FastFieldTextOptions::is_enabled(true);
    name_ = builder.add_field(FieldEntry("name", FieldType::new_str(name)));
    ip_ = builder.add_field(FieldEntry("ip", FieldType::new_ip_addr({.fast = true})));
    flag_ = builder.add_field(FieldEntry("flag", FieldType::new_bool({.fast = true})));
    JsonObjectOptions json;
    json.fast = FastFieldTextOptions::is_enabled(true);
    json_ = builder.add_field(FieldEntry("attrs", FieldType::new_json_object(json)));
    when_ = builder.add_field(FieldEntry("when", FieldType::new_date({.fast = true})));
    index_ = create_index(folder_, std::move(builder).build());
  }

  // Builds the IPv4-mapped IPv6 form, ten zero bytes and two FF bytes before the address.
  // Addresses that differ only in the last octet therefore sort by that octet.
  static std::array<uint8_t, 16> ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
  }

  // Documents 0..9: num = i * 10; opt = i - 5 on even docs only; name =
  // "n<i>"; ip 10.0.0.i; flag = i odd; attrs {"v": i - 3, "s": "k<i>"};
  // when = i seconds after the epoch.
  void write(const std::set<uint32_t>& deleted = {}) {
    std::vector<CompactDoc> docs;
    for (int i = 0; i < 10; ++i) {
      CompactDoc doc;
      doc.add_field_value(num_, OwnedValue::u64(uint64_t(i) * 10));
      // Gives -5, -3, -1, 1 and 3 to documents 0, 2, 4, 6 and 8; the gaps make this a column that
      // some documents lack.
      if (i % 2 == 0) doc.add_field_value(opt_, OwnedValue::i64(i - 5));
      doc.add_field_value(name_, OwnedValue::str("n" + std::to_string(i)));
      doc.add_field_value(ip_, OwnedValue::ip_addr(ipv4(10, 0, 0, static_cast<uint8_t>(i))));
      doc.add_field_value(flag_, OwnedValue::boolean(i % 2 == 1));
      // The leaf "b" starts at 2^63, one above the largest i64, so its values need a u64 column,
      // while "v" has negative values and needs a signed one.
      doc.add_field_value(json_, OwnedValue::object({{"v", OwnedValue::i64(i - 3)},
                                                     {"s", OwnedValue::str("k" + std::to_string(i))},
                                                     {"b", OwnedValue::u64((uint64_t{1} << 63) + i)}}));
      doc.add_field_value(when_, OwnedValue::date(DateTime::from_timestamp_nanos(int64_t(i) * 1'000'000'000)));
      docs.push_back(std::move(doc));
    }
    segment_ = write_segment(*index_, docs);
    // Deletes are applied to the finished segment, and the set hands over the ids ascending and
    // without duplicates.
    if (!deleted.empty()) segment_ = with_deletes(*segment_, std::vector<uint32_t>(deleted.begin(), deleted.end()));
  }

  TestSearcher searcher() { return TestSearcher::open(*index_, {*segment_}); }

  // Builds the fast-field weight directly, so ranges that RangeQuery refuses, such as two open
  // ends, can be tried. The scorer is returned after the local searcher and weight are gone, so it
  // must not point into them.
  Result<std::unique_ptr<Scorer>> scorer(Bound<Term> lower, Bound<Term> upper, Score boost = 1.0f) {
    const TestSearcher s = searcher();
    FastFieldRangeWeight weight(TermBounds{std::move(lower), std::move(upper)});
    return weight.scorer(s.segment_reader(0), boost);
  }
  std::vector<DocId> docs(Bound<Term> lower, Bound<Term> upper) {
    auto s = scorer(std::move(lower), std::move(upper));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? docs_of(**s) : std::vector<DocId>{};
  }

  // The value is mapped to an order-preserving u64 and written with its highest byte first (k = 7
  // shifts by 56 bits), so comparing bytes gives the same order as comparing numbers.
  Term json_i64(int64_t v) const {
    std::string bytes = std::string("v") + '\0' + 'i';
    for (int k = 7; k >= 0; --k) bytes.push_back(static_cast<char>(i64_to_ordered_u64(v) >> (8 * k)));
    return Term(json_, Type::kJson, bytes);
  }
  // Same layout as json_i64 with the float type code, used to set float bounds against the integer
  // column of "v".
  Term json_f64(double v) const {
    std::string bytes = std::string("v") + '\0' + 'f';
    for (int k = 7; k >= 0; --k) bytes.push_back(static_cast<char>(f64_to_ordered_u64(v) >> (8 * k)));
    return Term(json_, Type::kJson, bytes);
  }
  Term json_str(std::string_view s) const { return Term(json_, Type::kJson, std::string("s") + '\0' + 's' + std::string(s)); }

  TempFolder folder_;
  Field num_, opt_, name_, ip_, flag_, json_, when_;
  std::optional<Index> index_;
  std::optional<Segment> segment_;
};

TEST_F(FastFieldRangeTest, NumericBoundsAndTheScorerPicked) {
  write();
  auto u = [this](uint64_t v) { return Term::from_u64(num_, v); };
  EXPECT_EQ(docs(inc(u(20)), exc(u(50))), (std::vector<DocId>{2, 3, 4}));
  EXPECT_EQ(docs(exc(u(20)), inc(u(50))), (std::vector<DocId>{3, 4, 5}));
  // 85 lies between the stored 80 and 90, so the first value inside is 90, in document 9.
  EXPECT_EQ(docs(inc(u(85)), open()), (std::vector<DocId>{9}));
  EXPECT_EQ(docs(inc(u(100)), open()), (std::vector<DocId>{}));

  // Edges that leave nothing: no document is read.
  for (auto [lower, upper] : {std::pair(exc(u(UINT64_MAX)), open()), std::pair(open(), exc(u(0)))}) {
    // No u64 lies above UINT64_MAX and none below 0, so excluding either one leaves an empty
    // range. The cast checks that this is noticed before a column scan is set up.
    auto s = scorer(lower, upper).value();
    EXPECT_NE(dynamic_cast<EmptyScorer*>(s.get()), nullptr);
  }
  // The whole column of a field every document has: all documents.
  auto all = scorer(inc(u(0)), inc(u(1000))).value();
  // The bounds 0 to 1000 enclose all stored values, 0 to 90, and no document lacks one, so
  // comparing values can be skipped.
  EXPECT_NE(dynamic_cast<AllScorer*>(all.get()), nullptr);
  EXPECT_EQ(docs_of(*all).size(), 10u);
  auto boosted = scorer(inc(u(0)), inc(u(1000)), 2.0f).value();
  EXPECT_NE(dynamic_cast<ConstScorer<AllScorer>*>(boosted.get()), nullptr);
  EXPECT_EQ(boosted->score(), 2.0f);
  // Both ends open: every document at 1.0, whatever the boost.
  auto open_ended = scorer(open(), open(), 2.0f).value();
  EXPECT_EQ(open_ended->score(), 1.0f);
  EXPECT_EQ(docs_of(*open_ended).size(), 10u);

  // A column some documents lack: those never match.
  auto i = [this](int64_t v) { return Term::from_i64(opt_, v); };
  // These bounds also enclose the whole column, but odd documents have no value, so the shortcut
  // to all documents would be wrong and a real scan is needed.
  auto optional_all = scorer(inc(i(-100)), inc(i(100))).value();
  EXPECT_NE(dynamic_cast<ConstScorer<RangeDocSet<uint64_t>>*>(optional_all.get()), nullptr);
  EXPECT_EQ(docs_of(*optional_all), (std::vector<DocId>{0, 2, 4, 6, 8}));
  EXPECT_EQ(docs(inc(i(-3)), inc(i(1))), (std::vector<DocId>{2, 4, 6}));

  auto d = [this](int64_t s) { return Term::from_date(when_, DateTime::from_timestamp_nanos(s * 1'000'000'000)); };
  EXPECT_EQ(docs(exc(d(6)), open()), (std::vector<DocId>{7, 8, 9}));
}

TEST_F(FastFieldRangeTest, TextRangesCompareDictionaryOrdinals) {
  write();
  auto n = [this](std::string_view s) { return Term::from_text(name_, s); };
  // n0 < n1 < ... < n9 in byte order.
  EXPECT_EQ(docs(inc(n("n2")), inc(n("n4"))), (std::vector<DocId>{2, 3, 4}));
  // Both bounds are keys of the dictionary, so excluding them removes n2 and n4 and leaves n3.
  EXPECT_EQ(docs(exc(n("n2")), exc(n("n4"))), (std::vector<DocId>{3}));
  // Bounds that are not in the dictionary: the first key above the lower
  // one, the last key below the upper one.
  EXPECT_EQ(docs(inc(n("n25")), inc(n("n45"))), (std::vector<DocId>{3, 4}));
  // Excluded bounds that are not keys give the same result as included ones, since there is no
  // entry to leave out: n3 and n4 either way.
  EXPECT_EQ(docs(exc(n("n25")), exc(n("n45"))), (std::vector<DocId>{3, 4}));
  EXPECT_EQ(docs(inc(n("o")), open()), (std::vector<DocId>{}));
  EXPECT_EQ(docs(open(), exc(n("a"))), (std::vector<DocId>{}));
}

TEST_F(FastFieldRangeTest, AddressesBoolsAndJsonLeaves) {
  write();
  auto ip = [this](uint8_t last) { return Term::from_ip_addr(ip_, ipv4(10, 0, 0, last)); };
  EXPECT_EQ(docs(inc(ip(3)), exc(ip(5))), (std::vector<DocId>{3, 4}));
  EXPECT_EQ(docs(exc(ip(8)), open()), (std::vector<DocId>{9}));
  // No sixteen-byte address sorts below this one, so an excluded upper bound here is empty, like
  // excluding 0 in a u64 field.
  const std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(docs(open(), exc(Term::from_ip_addr(ip_, zeros))), (std::vector<DocId>{}));

  auto refused = scorer(inc(Term::from_bool(flag_, true)), open());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*refused.error().text(), "Expected term with u64, i64, f64 or date, but got " +
                                         Term::from_bool(flag_, true).debug_string());

  // attrs.b holds 2^63 .. 2^63 + 9 (a u64 column): i64 bounds below zero
  // mean no lower end, and no document under an upper one.
  auto b_i64 = [this](int64_t v) {
    std::string bytes = std::string("b") + '\0' + 'i';
    for (int k = 7; k >= 0; --k) bytes.push_back(static_cast<char>(i64_to_ordered_u64(v) >> (8 * k)));
    return Term(json_, Type::kJson, bytes);
  };
  EXPECT_EQ(docs(open(), inc(b_i64(-1))), (std::vector<DocId>{}));
  EXPECT_EQ(docs(inc(b_i64(-1)), open()).size(), 10u);
  // A u64 bound above the largest i64 over the i64 column of attrs.v.
  std::string above = std::string("v") + '\0' + 'u';
  // Encodes 2^63 + 1, which no i64 reaches. As a lower bound it excludes the whole signed column;
  // as an upper bound it excludes nothing.
  for (int k = 7; k >= 0; --k) above.push_back(static_cast<char>(((uint64_t{1} << 63) + 1) >> (8 * k)));
  EXPECT_EQ(docs(inc(Term(json_, Type::kJson, above)), open()), (std::vector<DocId>{}));
  EXPECT_EQ(docs(open(), inc(Term(json_, Type::kJson, above))).size(), 10u);
  // attrs.v holds -3 .. 6 (an i64 column).
  EXPECT_EQ(docs(inc(json_i64(-1)), exc(json_i64(2))), (std::vector<DocId>{2, 3, 4}));
  // Floats over an integer column: the integers inside.
  EXPECT_EQ(docs(inc(json_f64(2.5)), inc(json_f64(4.5))), (std::vector<DocId>{6, 7}));
  // Only -3 in document 0 lies below -2.0, because document 1 holds exactly the excluded -2. The
  // lower bound is far below the i64 range and acts as no limit.
  EXPECT_EQ(docs(inc(json_f64(-1e30)), exc(json_f64(-2.0))), (std::vector<DocId>{0}));
  EXPECT_EQ(docs(inc(json_f64(1e30)), open()), (std::vector<DocId>{}));
  // attrs.s holds the texts k0 .. k9.
  EXPECT_EQ(docs(inc(json_str("k7")), open()), (std::vector<DocId>{7, 8, 9}));
  // Bounds of two kinds cannot be compared: refused, not a crash.
  EXPECT_FALSE(scorer(inc(json_i64(1)), inc(json_str("k2"))).ok());
  // The type code 'o' is not among the kinds a JSON range accepts, so the scorer fails with an
  // error instead of matching nothing.
  auto json_bool = scorer(inc(Term(json_, Type::kJson, std::string("v") + '\0' + 'o' + std::string(7, '\0') + '\1')),
                          open());
  ASSERT_FALSE(json_bool.ok());
  EXPECT_EQ(*json_bool.error().text(), "unsupported value bytes type in json term value_bytes Json");
}

TEST_F(FastFieldRangeTest, CountsLeaveDeletedDocumentsOutAndExplainIsConst) {
  write({3, 4});
  const TestSearcher s = searcher();
  // The values 20 to 50 belong to documents 2 to 5; with 3 and 4 deleted, two remain to be
  // counted.
  FastFieldRangeQuery query(TermBounds{inc(Term::from_u64(num_, 20)), inc(Term::from_u64(num_, 50))});
  EXPECT_EQ(query.count(s).value(), 2u);  // 2 and 5
  const Explanation explanation = query.explain(s, DocAddress{0, 2}).value();
  EXPECT_EQ(explanation.description(), "Const");
  EXPECT_EQ(explanation.value(), 1.0f);
  // Document 7 holds 70, outside the range, so there is no explanation to give.
  EXPECT_FALSE(query.explain(s, DocAddress{0, 7}).ok());
  EXPECT_EQ(query.debug_string(),
            "FastFieldRangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=0, type=U64, 20)), "
            "upper_bound: Included(Term(field=0, type=U64, 50)) } }");
}

TEST(TermQueryOnFastFieldTest, ScoringDisabledCountsLikeARange) {
  TempFolder folder;
  Index index = create_index(folder, search_test_schema());
  std::vector<CompactDoc> docs;
  // Documents 0 and 2 hold the searched value 3, hence the count of 2 below.
  for (uint64_t v : {3u, 5u, 3u}) {
    CompactDoc doc;
    doc.add_field_value(kFastOnly, OwnedValue::u64(v));
    docs.push_back(std::move(doc));
  }
  const Segment segment = write_segment(index, docs);
  const TestSearcher searcher = TestSearcher::open(index, {segment});
  TermQuery query(Term::from_u64(kFastOnly, 3), IndexRecordOption::kWithFreqs);
  EXPECT_EQ(query.count(searcher).value(), 2u);
  // The same query is refused once scoring is asked for; only the path without scores works on
  // this field.
  EXPECT_FALSE(query.weight(ScoringMode::enabled(searcher)).ok());
}

// ---- RangeDocSet ----

Column<uint64_t> u64_column(ColumnCardinality card, const columnar_testing::Rows<uint64_t>& rows) {
  // Each row lists the values of one document, and its index is the document id; an empty row is a
  // document without a value.
  auto column = column::open_u64_column(OwnedBytes::from_vec(columnar_testing::numerical_column(card, rows)), 2);
  EXPECT_TRUE(column.ok());
  return std::move(column).value();
}

TEST(RangeDocSetTest, WindowsGrowDuringAScanAndShrinkAfterFarSeeks) {
  columnar_testing::Rows<uint64_t> rows(1000, std::vector<uint64_t>{0});
  rows[900] = {7};
  RangeDocSet<uint64_t> one_match(7, 7, u64_column(ColumnCardinality::kFull, rows));
  // [0,128), [128,384), [384,896), then [896,1000) reaching the end.
  EXPECT_EQ(one_match.doc(), 900u);
  // The horizon is the width of the next fetch. Fetches of 128, 256 and 512 doubled it to 1024,
  // and the last one, cut off at 1000, leaves it there.
  EXPECT_EQ(one_match.fetch_horizon(), 1024u);
  EXPECT_EQ(one_match.advance(), TERMINATED);

  columnar_testing::Rows<uint64_t> all(2000, std::vector<uint64_t>{1});
  RangeDocSet<uint64_t> scan(1, 1, u64_column(ColumnCardinality::kFull, all));
  EXPECT_EQ(scan.doc(), 0u);
  EXPECT_EQ(scan.fetch_horizon(), 256u);  // one fetch of [0,128)
  // Documents 0 to 127 fill the first batch, so the 128th advance triggers the second fetch,
  // [128,384).
  for (int i = 0; i < 128; ++i) scan.advance();
  EXPECT_EQ(scan.doc(), 128u);
  EXPECT_EQ(scan.fetch_horizon(), 512u);  // the second fetch covered 256 ids
  // The first seek starts small again; seeks 127 apart keep the horizon,
  // 128 apart reset it.
  EXPECT_EQ(scan.seek(200), 200u);
  // 200 lies inside the batch already loaded, so the horizon drops to 128 without a fetch that
  // would double it again.
  EXPECT_EQ(scan.fetch_horizon(), 128u);
  EXPECT_EQ(scan.seek(390), 390u);  // beyond the batch: fetches [390,518)
  EXPECT_EQ(scan.fetch_horizon(), 256u);
  // 517 is the last id of [390,518) and 127 past the previous seek, so the batch and the horizon
  // of 256 both stay.
  EXPECT_EQ(scan.seek(517), 517u);
  EXPECT_EQ(scan.advance(), 518u);  // fetches [518,774)
  EXPECT_EQ(scan.fetch_horizon(), 512u);
  // The distance is measured from the last seek target, 517, and not from the current document,
  // 518: 644 - 517 = 127 keeps the horizon.
  EXPECT_EQ(scan.seek(644), 644u);
  EXPECT_EQ(scan.fetch_horizon(), 512u);
  // 772 - 644 = 128 resets the horizon although 772 is still inside [518,774); with no fetch
  // needed, it stays at 128.
  EXPECT_EQ(scan.seek(772), 772u);
  EXPECT_EQ(scan.fetch_horizon(), 128u);

  // A target far past the 2000 documents must give a miss that carries the target back, not read
  // outside the column.
  EXPECT_EQ(scan.seek_exact(2'147'483'647), SeekExact::miss(2'147'483'647));
  // The estimates come from the column size and not from the matches: a tenth of 2000 is 200 and
  // eight tenths is 1600, although all documents match.
  EXPECT_EQ(scan.size_hint(), 200u);
  EXPECT_EQ(scan.cost(), 1600u);
}

TEST(RangeDocSetTest, OutsideTheColumnReadsNothingAndMultivaluedDocsComeOnce) {
  columnar_testing::Rows<uint64_t> rows(25, std::vector<uint64_t>{5});
  RangeDocSet<uint64_t> above(6, 100, u64_column(ColumnCardinality::kFull, rows));
  EXPECT_EQ(above.doc(), TERMINATED);
  // Even an empty range keeps the size-based estimate: 25 / 10 rounds down to 2, and eight tenths
  // of 25 is 20.
  EXPECT_EQ(above.size_hint(), 2u);
  EXPECT_EQ(above.cost(), 20u);

  // Documents with several matching values come once.
  columnar_testing::Rows<uint64_t> multi(400);
  // 127 is the last id of the first window and 300 falls in the second, so the matches are
  // gathered across a window edge.
  multi[127] = {1, 2, 3};
  multi[300] = {2, 2};
  multi[301] = {9};
  RangeDocSet<uint64_t> set(1, 3, u64_column(ColumnCardinality::kMultivalued, multi));
  std::array<DocId, DOC_BUFFER_LEN> buffer;
  // Only the first n entries are filled; the rest of the buffer is uninitialised and must not be
  // read.
  const size_t n = set.fill_buffer(buffer);
  EXPECT_EQ(std::vector<DocId>(buffer.begin(), buffer.begin() + n), (std::vector<DocId>{127, 300}));
}

}  // namespace
}  // namespace quillon
