/*
 * Tests the queries that match a set of dictionary terms: fuzzy, regex and term-set queries, plus
 * the automaton weight used directly. A typical test writes a few words into one segment, where a
 * word's position in the list is its document id, then runs a query and compares the ids, counts
 * or error texts. The fixture holds the index and the open searcher, so a test has to fill the
 * searcher before it runs a query. One test stands outside the fixture and checks the shared table
 * of Levenshtein builders from several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/document/compact_doc.h"
#include "engine/query/automaton_weight.h"
#include "engine/query/fuzzy_term_query.h"
#include "engine/query/query_test_util.h"
#include "engine/query/regex_query.h"
#include "engine/query/term_set_query.h"

namespace quillon {
namespace {

using namespace testing_util;

// Builds a schema with one field per kind the tests need. The order of the add_field calls
// matters: debug strings expected below contain field=0 for the body and Field(1) for the tag.
class AutomatonQueryTest : public ::testing::Test {
 protected:
  AutomatonQueryTest() {
    SchemaBuilder builder;
    TextOptions text;
    text.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
    body_ = builder.add_field(FieldEntry("body", FieldType::new_str(text)));
    TextOptions raw;
    // The raw tokenizer keeps a value as one term, so regex and term-set tests can treat the
    // written word as the dictionary key.
    raw.indexing = TextFieldIndexing{.tokenizer = TokenizerName("raw")};
    tag_ = builder.add_field(FieldEntry("tag", FieldType::new_str(raw)));
    JsonObjectOptions json;
    json.indexing = TextFieldIndexing{.record = IndexRecordOption::kWithFreqsAndPositions};
    attrs_ = builder.add_field(FieldEntry("attrs", FieldType::new_json_object(json)));
    // Stored but given no indexing, so that a query on this field can be refused.
    TextOptions stored;
    stored.stored = true;
    stored_ = builder.add_field(FieldEntry("note", FieldType::new_str(stored)));
    cat_ = builder.add_field(FieldEntry("cat", FieldType::new_facet({})));
    num_ = builder.add_field(FieldEntry("num", FieldType::new_u64({.indexed = true})));
    index_.emplace(create_index(folder_, std::move(builder).build()));
  }

  // One document per word of `bodies` (body and tag alike).
  void write(const std::vector<std::string>& words, const std::set<uint32_t>& deleted = {}) {
    std::vector<CompactDoc> docs;
    for (const std::string& word : words) {
      CompactDoc doc;
      doc.add_field_value(body_, OwnedValue::str(word));
      doc.add_field_value(tag_, OwnedValue::str(word));
      doc.add_field_value(attrs_, OwnedValue::object({{"a", OwnedValue::str(word)}}));
      // The word is taken as an already encoded facet, without a leading "/", so lookups must
      // build their term with from_encoded as well.
      doc.add_field_value(cat_, OwnedValue::facet(Facet::from_encoded(word)));
      docs.push_back(std::move(doc));
    }
    Segment segment = write_segment(*index_, docs);
    // Deletion comes after writing, so the ids of the remaining documents do not shift and the
    // deleted words stay in the term dictionary.
    if (!deleted.empty()) segment = with_deletes(segment, std::vector<uint32_t>(deleted.begin(), deleted.end()));
    searcher_.emplace(TestSearcher::open(*index_, {segment}));
  }

  // Collects the matching ids of segment 0 without scoring. Deleted documents are not filtered out
  // here, unlike in count(); the regex test relies on that difference.
  std::vector<DocId> docs(const Query& query) {
    auto weight = query.weight(ScoringMode::disabled(searcher_->schema()));
    EXPECT_TRUE(weight.ok()) << weight.error();
    // EXPECT_TRUE records a failure but carries on, so this return keeps the error result from
    // being dereferenced.
    if (!weight.ok()) return {};
    std::vector<DocId> out;
    EXPECT_TRUE((*weight)
                    ->for_each_no_score(searcher_->segment_reader(0),
                                        [&](std::span<const DocId> batch) { out.insert(out.end(), batch.begin(), batch.end()); })
                    .ok());
    return out;
  }

  Term json_text(std::string_view path, std::string_view text) const {
    // Spells out the key of a JSON string term: the path, a 0 byte, the type code 's', then the
    // text. The refusal test builds similar keys by hand with other codes or bad bytes.
    return Term(attrs_, Type::kJson, std::string(path) + '\0' + 's' + std::string(text));
  }

  // Members are destroyed in reverse order, so the searcher and then the index go away before the
  // folder they were created in.
  TempFolder folder_;
  Field body_, tag_, attrs_, stored_, cat_, num_;
  std::optional<Index> index_;
  std::optional<TestSearcher> searcher_;
};

TEST_F(AutomatonQueryTest, FuzzyDistancesTranspositionsAndPrefixes) {
  write({"house", "hose", "houses", "huose", "hello", "helloworld", "help", "heap"});
  auto fuzzy = [&](std::string_view text, uint8_t distance, bool transposition, bool prefix) {
    return docs(FuzzyTermQuery(Term::from_text(body_, text), distance, transposition, prefix));
  };
  // From "house", "hose" drops a letter, "houses" adds one and "huose" swaps two neighbours, each
  // one edit while a swap costs one.
  EXPECT_EQ(fuzzy("house", 1, true, false), (std::vector<DocId>{0, 1, 2, 3}));
  // Without the cheap transposition the swap in "huose" costs two edits, so document 3 drops out
  // here and returns at distance 2 below.
  EXPECT_EQ(fuzzy("house", 1, false, false), (std::vector<DocId>{0, 1, 2}));
  EXPECT_EQ(fuzzy("house", 2, false, false), (std::vector<DocId>{0, 1, 2, 3}));
  // With prefix matching it is enough that some beginning of the term is within one edit:
  // "helloworld" matches through "hello", and "help" by one substitution. No beginning of "heap"
  // gets closer than two edits.
  EXPECT_EQ(fuzzy("helo", 1, true, true), (std::vector<DocId>{4, 5, 6}));
  EXPECT_EQ(fuzzy("house", 0, true, false), (std::vector<DocId>{0}));
  EXPECT_EQ(fuzzy("hel", 0, true, true), (std::vector<DocId>{4, 5, 6}));

  // Every match scores the boost; explain says 1.0.
  FuzzyTermQuery query(Term::from_text(body_, "house"), 1, true, false);
  auto weight = query.weight(ScoringMode::enabled(*searcher_)).value();
  auto scorer = weight->scorer(searcher_->segment_reader(0), 2.5f).value();
  // The scorer is read without advancing it first, so it must already stand on a match when it is
  // created.
  EXPECT_EQ(scorer->score(), 2.5f);
  const Explanation explanation = query.explain(*searcher_, DocAddress{0, 1}).value();
  EXPECT_EQ(explanation.value(), 1.0f);
  EXPECT_EQ(explanation.description(), "AutomatonScorer");
  // Document 7 was written ("heap") but does not match; explaining a non-match gives the same
  // error text as an absent document.
  const auto missing = query.explain(*searcher_, DocAddress{0, 7});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error().text(), "Document does not exist");
  EXPECT_EQ(query.debug_string(),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"house\"), distance: 1, transposition_cost_one: true, "
            "prefix: false }");
  int reported = 0;
  // A fuzzy query reports no terms, not even the one it was built from.
  query.query_terms([&](const Term&, bool) { ++reported; });
  EXPECT_EQ(reported, 0);
}

TEST_F(AutomatonQueryTest, FuzzyRefusals) {
  write({"house"});
  struct Case {
    Term term;
    uint8_t distance;
    std::string message;
  };
  const std::string long_text(256, 'x');
  // The cases sit on the edges of what is accepted: distance 3 is the first one refused, 255 is
  // the largest uint8_t, and the long text has 256 characters against a limit of 255. The others
  // have the wrong value type or bytes that are not UTF-8, once in a plain string term and once
  // behind a JSON path.
  const std::vector<Case> cases = {
      {Term::from_text(body_, "house"), 3, "Levenshtein distance of 3 is not allowed. Choose a value less than 3"},
      {Term::from_text(body_, "house"), 255, "Levenshtein distance of 255 is not allowed. Choose a value less than 3"},
      {Term::from_u64(num_, 7), 1, "The fuzzy term query requires a string term."},
      {Term(body_, Type::kStr, std::string("\xFF")), 1, "The fuzzy term query requires a string term."},
      {Term(attrs_, Type::kJson, std::string("a") + '\0' + 'i' + std::string(8, '\0')), 1,
       "The fuzzy term query requires a string path type for a json term. Found I64"},
      {Term(attrs_, Type::kJson, std::string("a") + '\0' + 's' + "\xFF"), 1,
       "Failed to convert json term value bytes to utf8 string."},
      {Term::from_text(body_, long_text), 1, "The fuzzy term query accepts texts of at most 255 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Construction accepts bad arguments; the refusal first appears as the error of weight().
    FuzzyTermQuery query(c.term, c.distance, true, false);
    const auto weight = query.weight(ScoringMode::disabled(searcher_->schema()));
    ASSERT_FALSE(weight.ok());
    EXPECT_EQ(*weight.error().text(), c.message);
    // Counting and explaining report the same error before reading anything.
    ASSERT_FALSE(query.count(*searcher_).ok());
    EXPECT_EQ(*query.count(*searcher_).error().text(), c.message);
    ASSERT_FALSE(query.explain(*searcher_, DocAddress{0, 0}).ok());
  }
}

TEST_F(AutomatonQueryTest, FuzzyJsonTermsStayOnTheirPath) {
  std::vector<CompactDoc> docs;
  // Written by hand because write() puts its words under path "a" alone. Document 1 has the exact
  // word under "b", so it would show up if the automaton ran across paths.
  for (auto [path, word] : {std::pair("a", "house"), std::pair("b", "house"), std::pair("a", "hose")}) {
    CompactDoc doc;
    doc.add_field_value(attrs_, OwnedValue::object({{path, OwnedValue::str(word)}}));
    docs.push_back(std::move(doc));
  }
  const Segment segment = write_segment(*index_, docs);
  searcher_.emplace(TestSearcher::open(*index_, {segment}));
  // The local vector hides the fixture's docs(), hence the explicit this->.
  EXPECT_EQ(this->docs(FuzzyTermQuery(json_text("a", "house"), 1, true, false)), (std::vector<DocId>{0, 2}));
}

TEST(LevenshteinBuilderTableTest, OneBuilderPerCellSharedByThreads) {
  const LevenshteinAutomatonBuilder* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the array needs no lock; i is captured by value because
  // the loop goes on changing it. The joins must come before the comparison, which reads the
  // slots.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = &levenshtein_builder(1, true); });
  for (std::thread& t : threads) t.join();
  for (const auto* builder : seen) EXPECT_EQ(builder, seen[0]);
  // Another transposition setting is another cell, so the address must differ even at the same
  // distance.
  EXPECT_NE(&levenshtein_builder(1, false), seen[0]);
  EXPECT_EQ(levenshtein_builder(2, false).max_distance(), 2);
  EXPECT_FALSE(levenshtein_builder(2, false).transposition_cost_one());
}

TEST_F(AutomatonQueryTest, RegexMatchesWholeTerms) {
  write({"ab", "abc", "xab", "b"}, {1});
  auto regex = [](std::string_view pattern) {
    return std::make_shared<const FstRegex>(FstRegex::create(pattern).value());
  };
  RegexQuery ab(regex("ab.*"), tag_);
  // The pattern must cover the term from its first character, so "xab" is left out. Document 1 is
  // deleted yet still listed, because this path does not apply deletes.
  EXPECT_EQ(docs(ab), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(ab.count(*searcher_).value(), 1u);  // 1 is deleted
  EXPECT_EQ(docs(RegexQuery(regex("b"), tag_)), (std::vector<DocId>{3}));
  RegexQuery none(regex("zz+"), tag_);
  EXPECT_EQ(none.count(*searcher_).value(), 0u);
  EXPECT_EQ(*none.explain(*searcher_, DocAddress{0, 0}).error().text(), "Document does not exist");
  // Clones and weights share the compiled expression.
  const std::unique_ptr<Query> copy = ab.box_clone();
  // Compares pointers, not patterns: a clone that compiled the expression again would fail here.
  EXPECT_EQ(dynamic_cast<RegexQuery&>(*copy).regex(), ab.regex());
  // The start and the end of the text are checked separately, leaving what the expression prints
  // in between open.
  EXPECT_TRUE(ab.debug_string().starts_with("RegexQuery { regex: Regex(\"ab.*\")"));
  EXPECT_TRUE(ab.debug_string().ends_with(", field: Field(1) }"));
}

TEST_F(AutomatonQueryTest, TooManyTermsIsAnErrorNotAWalkOfTheWholeDictionary) {
  write({"a1", "a2", "a3", "b"});
  auto regex = std::make_shared<const FstRegex>(FstRegex::create("a.*").value());
  // The last argument caps how many terms may match in a segment. "a.*" matches a1, a2 and a3, so
  // a cap of 2 is exceeded.
  AutomatonWeight<FstRegex> two(tag_, regex, 2);
  // The limit shows up when the scorer is built, as an error value and not as a shortened result.
  const auto refused = two.scorer(searcher_->segment_reader(0), 1.0f);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuillonError::Kind::kInvalidArgument);
  EXPECT_EQ(*refused.error().text(),
            "The query matches more than 2 terms of field \"tag\" in one segment; make it more specific");
  // Three matches against a cap of 3 are allowed: the cap is inclusive.
  AutomatonWeight<FstRegex> three(tag_, regex, 3);
  EXPECT_TRUE(three.scorer(searcher_->segment_reader(0), 1.0f).ok());
}

TEST_F(AutomatonQueryTest, AutomatonWeightEdges) {
  // The repeated "a" gives two distinct terms over three documents, so counts of documents and of
  // terms differ.
  write({"a", "b", "a"});
  auto regex = std::make_shared<const FstRegex>(FstRegex::create("q").value());
  AutomatonWeight<FstRegex> nothing(tag_, regex, std::nullopt);
  int calls = 0;
  size_t total = 0;
  ASSERT_TRUE(nothing
                  .for_each_no_score(searcher_->segment_reader(0),
                                     [&](std::span<const DocId> batch) {
                                       ++calls;
                                       total += batch.size();
                                     })
                  .ok());
  // With no matching term the callback still runs once, with an empty batch, so callers must cope
  // with a span of size 0.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(nothing.count(searcher_->segment_reader(0)).value(), 0u);

  // With a JSON path only that path's keys are walked.
  auto any = std::make_shared<const FstRegex>(FstRegex::create(".*").value());
  // The prefix includes the 0 byte that ends the path in a JSON key, as in json_text().
  const std::string path = std::string("a") + '\0';
  AutomatonWeight<FstRegex> under_a(attrs_, any, std::vector<uint8_t>(path.begin(), path.end()), std::nullopt);
  // All three documents have a value under "a", so ".*" counts 3 from two terms; the unused path
  // "z" below gives 0 with the same pattern.
  EXPECT_EQ(under_a.count(searcher_->segment_reader(0)).value(), 3u);
  const std::string other = std::string("z") + '\0';
  AutomatonWeight<FstRegex> under_z(attrs_, any, std::vector<uint8_t>(other.begin(), other.end()), std::nullopt);
  EXPECT_EQ(under_z.count(searcher_->segment_reader(0)).value(), 0u);
}

TEST_F(AutomatonQueryTest, TermSets) {
  write({"x", "y", "z", "w"});
  // Given as b, a, b, the terms come out sorted with the duplicate removed. The words need not
  // exist in the index, since the debug text is made without a search.
  TermSetQuery deduped({Term::from_text(tag_, "b"), Term::from_text(tag_, "a"), Term::from_text(tag_, "b")});
  EXPECT_EQ(deduped.debug_string(),
            "TermSetQuery { terms_map: {Field(1): [Term(field=1, type=Str, \"a\"), Term(field=1, type=Str, \"b\")]} }");

  // Two fields, two clauses; doc 0 matches through both and comes once.
  TermSetQuery two_fields({Term::from_text(tag_, "x"), Term::from_text(body_, "x"), Term::from_text(body_, "z"),
                           Term::from_text(tag_, "nowhere")});
  // Document 0 comes from "x" in both fields, document 2 from "z" in the body, and "nowhere" adds
  // nothing without causing an error.
  EXPECT_EQ(docs(two_fields), (std::vector<DocId>{0, 2}));
  EXPECT_EQ(two_fields.count(*searcher_).value(), 2u);
  auto scorer = two_fields.weight(ScoringMode::enabled(*searcher_)).value()->scorer(searcher_->segment_reader(0), 1.0f);
  // Matching through two clauses does not add up: the score stays at the boost of 1.0.
  EXPECT_EQ(scorer.value()->score(), 1.0f);

  std::vector<std::string> reported;
  // Unlike the fuzzy query, a term set reports its terms, in sorted order and without asking for
  // positions.
  TermSetQuery({Term::from_text(tag_, "y"), Term::from_text(tag_, "x")}).query_terms([&](const Term& t, bool positions) {
    EXPECT_FALSE(positions);
    reported.emplace_back(*t.as_str());
  });
  EXPECT_EQ(reported, (std::vector<std::string>{"x", "y"}));

  // An empty set is a valid query that matches nothing.
  EXPECT_EQ(TermSetQuery({}).count(*searcher_).value(), 0u);
  EXPECT_EQ(docs(TermSetQuery({Term::from_facet(cat_, Facet::from_encoded("w"))})), (std::vector<DocId>{3}));
  // The unindexed field is refused by weight() from the schema alone, before any segment is read.
  const auto refused = TermSetQuery({Term::from_text(stored_, "x")}).weight(ScoringMode::disabled(searcher_->schema()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuillonError::Kind::kSchemaError);
  EXPECT_EQ(*refused.error().text(), "Field \"note\" is not indexed.");
}

}  // namespace
}  // namespace quillon
