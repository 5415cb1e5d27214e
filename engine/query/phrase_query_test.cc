/*
 * Checks phrase and phrase-prefix matching against small segments written on the spot, so the
 * expected document ids and occurrence counts can be read off the texts. The fixture's write()
 * puts the texts into a new segment and opens a searcher over it; the helpers then build a query,
 * turn it into a weight and open a scorer on segment 0, so write() has to run before them. The
 * prefix tests share that fixture but open their scorers through the general weight interface. The
 * position merge is also called directly on plain lists, without an index.
 */
#include "engine/query/phrase_query.h"

#include <gtest/gtest.h>

#include "engine/common/panic.h"
#include "engine/query/const_scorer.h"
#include "engine/query/phrase_prefix_query.h"
#include "engine/query/query_test_util.h"
#include "engine/query/range_query.h"

namespace quillon {
namespace {

using namespace testing_util;

Term body(std::string_view text) { return Term::from_text(kBody, text); }

// Offsets count up from 0, so phrase({"a", "b"}) is (0, a), (1, b). A phrase with a gap has to be
// spelled out as a list of pairs.
std::vector<PhraseTerm> phrase(std::initializer_list<std::string_view> words) {
  std::vector<PhraseTerm> terms;
  uint64_t offset = 0;
  for (std::string_view word : words) terms.emplace_back(offset++, body(word));
  return terms;
}

// A scorer already stands on its first match when it is opened, so the loop reads doc() before the
// first advance(). The scorer is used up afterwards.
std::vector<DocId> docs_of(Scorer& scorer) {
  std::vector<DocId> out;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) out.push_back(d);
  return out;
}

class PhraseTest : public ::testing::Test {
 protected:
  // The phrase scorer of the first segment; nullptr when a term is absent.
  std::unique_ptr<PhraseScorer> scorer(const std::vector<PhraseTerm>& terms, uint32_t slop, bool scoring) {
    PhraseQuery query(terms, slop);
    const TestSearcher& s = *searcher_;
    auto weight = query.weight(scoring ? ScoringMode::enabled(s) : ScoringMode::disabled(s.schema()));
    EXPECT_TRUE(weight.ok());
    // The cast gives access to open_scorer, whose concrete PhraseScorer lets tests read
    // match_count(). The query and the weight are locals that die on return, so the scorer has to
    // live without them.
    auto opened = dynamic_cast<PhraseWeight&>(**weight).open_scorer(s.segment_reader(0), 1.0f);
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  }
  // May be called again within a test: the new segment and searcher replace the previous ones, and
  // document ids start again at 0.
  void write(const std::vector<std::string>& bodies, const std::set<uint32_t>& deleted = {}) {
    segment_ = write_body_segment(index_, bodies, deleted);
    searcher_.emplace(TestSearcher::open(index_, {*segment_}));
  }
  std::vector<DocId> matches(const std::vector<PhraseTerm>& terms, uint32_t slop, bool scoring) {
    auto s = scorer(terms, slop, scoring);
    // A null scorer, which stands for an absent term, is reported as an empty list, the same as a
    // scorer without matches.
    return s ? docs_of(*s) : std::vector<DocId>{};
  }

  // The order of these members matters: index_ is built from folder_, and destruction runs in
  // reverse, so the searcher and the segment are gone before the folder is.
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
  std::optional<Segment> segment_;
  std::optional<TestSearcher> searcher_;
};

TEST_F(PhraseTest, ConstructionSortsAndRefusesBadLists) {
  // A single term is not a phrase; construction panics instead of returning an error.
  EXPECT_THROW(PhraseQuery(phrase({"a"}), 0), Panic);
  try {
    // Caught by hand because the message is checked too; ADD_FAILURE covers the case where nothing
    // is thrown.
    PhraseQuery({{0, body("a")}, {1, Term::from_text(kTag, "b")}}, 0);
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "All terms from a phrase query must belong to the same field");
  }
  // The terms are passed in reverse order, and the debug string shows them sorted by offset.
  PhraseQuery query({{1, body("b")}, {0, body("a")}}, 0);
  EXPECT_EQ(query.debug_string(),
            "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"a\")), "
            "(1, Term(field=0, type=Str, \"b\"))], slop: 0 }");
  std::vector<std::string> seen;
  query.query_terms([&](const Term& t, bool positions) {
    EXPECT_TRUE(positions);
    seen.emplace_back(*t.as_str());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // A field without positions is refused when the weight is built.
  const Schema schema = search_test_schema();
  // Both terms share a field, so construction succeeds; the missing positions come to light in
  // weight(), which has the schema, and are returned as an error.
  auto refused = PhraseQuery({{0, Term::from_text(kTag, "a")}, {1, Term::from_text(kTag, "b")}}, 0)
                     .weight(ScoringMode::disabled(schema));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuillonError::Kind::kSchemaError);
  EXPECT_EQ(*refused.error().text(), "Applied phrase query on field \"tag\", which does not have positions indexed");
}

TEST_F(PhraseTest, PositionsAndSlop) {
  struct Case {
    std::string text;
    std::vector<PhraseTerm> terms;
    uint32_t slop;
    bool match;
  };
  // Offset 2 asks for one word between the two. In "a x c" the c stands at 2 as asked; in "a c" it
  // stands at 1, one off, so that row needs a slop of 1.
  const std::vector<PhraseTerm> a_c_gap = {{0, body("a")}, {2, body("c")}};
  // Distance is measured from where a term should stand. In "b a" the a is at 1, so b belongs at 2
  // but is at 0, a distance of 2; hence slop 1 fails and slop 2 matches. In "a x b x y c" the step
  // from a to b is off by 1 and the step from b to c by 2, so the row needs 3.
  const std::vector<Case> cases = {
      {"a b", phrase({"a", "b"}), 0, true},
      {"a x b", phrase({"a", "b"}), 0, false},
      {"a x b", phrase({"a", "b"}), 1, true},
      {"b a", phrase({"a", "b"}), 1, false},
      {"b a", phrase({"a", "b"}), 2, true},  // order is not enforced, only distance
      {"a x c", a_c_gap, 0, true},
      {"a c", a_c_gap, 0, false},
      {"a c", a_c_gap, 1, true},
      {"a b c", phrase({"a", "b", "c"}), 0, true},
      {"a b d c", phrase({"a", "b", "c"}), 0, false},
      // With three terms or more the distances of every step add up.
      {"a x b y c", phrase({"a", "b", "c"}), 1, false},
      {"a x b y c", phrase({"a", "b", "c"}), 2, true},
      {"a b x c", phrase({"a", "b", "c"}), 1, true},
      {"a x b x y c", phrase({"a", "b", "c"}), 2, false},
      {"a x b x y c", phrase({"a", "b", "c"}), 3, true},
      {"a x b y c x x d", phrase({"a", "b", "c", "d"}), 3, false},
      {"a x b y c x x d", phrase({"a", "b", "c", "d"}), 4, true},
  };
  // Mend: a document matches the same way scored or not, so the unscored
  // set (counts, duplicate removal) is the set the ranked list shows.
  for (const Case& c : cases) {
    // Each case gets a segment holding one document, so a match can only be document 0.
    write({c.text});
    for (const bool scoring : {true, false}) {
      SCOPED_TRACE(c.text + " slop " + std::to_string(c.slop) + (scoring ? " scored" : " unscored"));
      EXPECT_EQ(matches(c.terms, c.slop, scoring), c.match ? std::vector<DocId>{0} : std::vector<DocId>{});
    }
  }
}

TEST_F(PhraseTest, OccurrencesScoreAsTermFrequency) {
  // Exact occurrences of "a b" are 2, 1, 0 and 1. In the last text the a at 1 meets the b at 2,
  // while the a at 4 finds its b at 6 instead of 5.
  write({"a b z a b", "a b", "a z b", "a a b x a x b"});
  auto s = scorer(phrase({"a", "b"}), 0, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->doc(), 0u);
  EXPECT_EQ(s->match_count(), 2u);
  std::vector<Term> terms = {body("a"), body("b")};
  // Built from the same searcher and the same two terms as the query, so the scores can be
  // compared for exact equality. The second argument of score() is the number of phrase
  // occurrences, not of single words.
  const Bm25Weight bm25 = Bm25Weight::for_terms(*searcher_, terms).value();
  const FieldNormReader norms = searcher_->segment_reader(0).fieldnorms_readers().section(kBody).value().value();
  EXPECT_EQ(s->score(), bm25.score(norms.fieldnorm_id(0), 2));
  EXPECT_EQ(s->advance(), 1u);
  EXPECT_EQ(s->score(), bm25.score(norms.fieldnorm_id(1), 1));
  EXPECT_EQ(s->advance(), 3u);  // doc 2 holds both words but not the phrase

  // Two terms with a slop pair greedily: candidates 1, 2, 5 (a, shifted)
  // against 2, 6 (b) within 1 give two occurrences.
  auto sloppy = scorer(phrase({"a", "b"}), 1, true);
  // Document 2, "a z b", also matches with a slop of 1, so the test seeks straight to 3 rather
  // than counting advances.
  EXPECT_EQ(sloppy->seek(3), 3u);
  EXPECT_EQ(sloppy->match_count(), 2u);

  // Without scores every match scores 1.0.
  auto plain = scorer(phrase({"a", "b"}), 0, false);
  EXPECT_EQ(plain->score(), 1.0f);

  const Explanation explanation =
      PhraseQuery(phrase({"a", "b"}), 0).explain(*searcher_, DocAddress{0, 0}).value();
  EXPECT_EQ(explanation.description(), "Phrase Scorer");
  EXPECT_EQ(explanation.value(), bm25.score(norms.fieldnorm_id(0), 2));
  ASSERT_TRUE(explanation.details().has_value());
}

TEST_F(PhraseTest, DocumentsWithTheWordsButNotThePhraseAreSkipped) {
  // Document 4 holds the phrase but is deleted. The scorer still returns it; the deletion shows
  // only in count() below.
  write({"b a", "x", "a b", "b a", "a b"}, {4});
  auto s = scorer(phrase({"a", "b"}), 0, false);
  EXPECT_EQ(s->doc(), 2u);
  // Document 3 has both words in the wrong order, so the exact seek misses and reports 4, the next
  // match. The plain seek to 3 that follows must still land on 4.
  EXPECT_EQ(s->seek_exact(3), SeekExact::miss(4));
  EXPECT_EQ(s->seek(3), 4u);
  EXPECT_EQ(PhraseQuery(phrase({"a", "b"}), 0).count(*searcher_).value(), 1u);  // 4 is deleted

  // A term the segment lacks: nothing, and explain says so.
  EXPECT_EQ(scorer(phrase({"a", "zzz"}), 0, false), nullptr);
  // The segment's ids end at 4, so 5 is out of range as well. Explain is expected to answer with
  // the ordinary mismatch error, not to fail in another way.
  const auto refused = PhraseQuery(phrase({"a", "zzz"}), 0).explain(*searcher_, DocAddress{0, 5});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*refused.error().text(), "Document #(5) does not match");
}

TEST_F(PhraseTest, SizeEstimate) {
  std::vector<std::string> bodies;
  // The first 50 texts are "a b", the next 50 "a x", the remaining 900 just "x". So a occurs in
  // 100 documents and b in 50, and 50 really match; the hint of 0 is an estimate rounded down, not
  // a count.
  for (int i = 0; i < 1000; ++i) bodies.push_back(std::string(i < 100 ? "a " : "") + (i < 50 ? "b" : "x"));
  write(bodies);
  auto s = scorer(phrase({"a", "b"}), 0, false);
  EXPECT_EQ(s->size_hint(), 0u);  // estimate 6 / 20
  EXPECT_EQ(s->cost(), 120u);
}

// The candidates are positions of the phrase so far, shifted to where the next term should stand.
// Each candidate carries the distance already spent, and a pair is accepted when that plus its own
// distance stays within the slop.
TEST(MergeWithSlopTest, KeepsBothEndsOfEveryPairAndTheSpentDistance) {
  std::vector<uint32_t> candidates = {1, 10};
  std::vector<uint32_t> distances;
  // The same two output lists are handed to each call below, so a result must not depend on what
  // an earlier call left in them.
  std::vector<uint32_t> merged_positions, merged_distances;
  // The distance list goes in empty and comes back with one entry per kept position. Position 10
  // is 7 away from 3 and 10 away from 20, both over the slop of 2.
  const uint32_t count = merge_positions_with_slop(candidates, distances, {2, 3, 20}, 2, MergeMode::kUpdate,
                                                   merged_positions, merged_distances);
  EXPECT_EQ(count, 1u);
  // 1 pairs with 2 (distance 1); 10 is beyond reach of 3 and 20.
  EXPECT_EQ(candidates, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(distances, (std::vector<uint32_t>{1, 1}));
  // Large slops keep whole distances.
  std::vector<uint32_t> far = {0};
  // A distance of 300 is more than one byte can hold; cut to a byte it would read 44.
  std::vector<uint32_t> far_distances = {0};
  EXPECT_EQ(merge_positions_with_slop(far, far_distances, {300}, 1000, MergeMode::kUpdate, merged_positions,
                                      merged_distances),
            1u);
  EXPECT_EQ(far_distances, (std::vector<uint32_t>{300, 300}));
  // The previous call left 0 and 300 in `far`, both with 300 spent. Reaching 900 from 0 costs 900
  // + 300 = 1200, over the limit, but from 300 it costs 600 + 300 = 900 and fits. This is why both
  // ends of a pair are kept.
  std::vector<uint32_t> twice = {300, 300};
  EXPECT_EQ(merge_positions_with_slop(far, twice, {900}, 1000, MergeMode::kCount, merged_positions, merged_distances),
            1u);
  // Finding stops at the first match and leaves the lists as they were.
  std::vector<uint32_t> several = {1, 5, 9};
  std::vector<uint32_t> spent = {0, 0, 0};
  EXPECT_EQ(merge_positions_with_slop(several, spent, {2, 6, 10}, 1, MergeMode::kCount, merged_positions,
                                      merged_distances),
            3u);
  EXPECT_EQ(merge_positions_with_slop(several, spent, {2, 6, 10}, 1, MergeMode::kFind, merged_positions,
                                      merged_distances),
            1u);
  EXPECT_EQ(several, (std::vector<uint32_t>{1, 5, 9}));
  // The slop is already spent: each pair is 1 apart, and 2 + 1 exceeds 2, so nothing is found.
  std::vector<uint32_t> tired = {2, 2, 2};
  EXPECT_EQ(merge_positions_with_slop(several, tired, {2, 6, 10}, 2, MergeMode::kFind, merged_positions,
                                      merged_distances),
            0u);
}

// ---- phrase prefix ----

class PhrasePrefixTest : public PhraseTest {
 protected:
  std::vector<DocId> prefix_matches(std::vector<PhraseTerm> terms, bool scoring = false, uint32_t max_expansions = 50) {
    PhrasePrefixQuery query(std::move(terms));
    query.set_max_expansions(max_expansions);
    auto weight = query.weight(scoring ? ScoringMode::enabled(*searcher_) : ScoringMode::disabled(searcher_->schema()));
    EXPECT_TRUE(weight.ok()) << weight.error();
    auto s = (*weight)->scorer(searcher_->segment_reader(0), 1.0f);
    EXPECT_TRUE(s.ok());
    // The scorer is dereferenced without a null check, so a prefix with no expansions has to yield
    // an empty scorer here, unlike the phrase helper above, which may return null.
    return docs_of(**s);
  }
};

TEST_F(PhrasePrefixTest, ConstructionSplitsOffThePrefix) {
  EXPECT_THROW(PhrasePrefixQuery(std::vector<PhraseTerm>{}), Panic);
  // The term with the highest offset becomes the prefix, wherever it stands in the list; here it
  // is passed first.
  PhrasePrefixQuery query({{2, body("c")}, {0, body("a")}, {1, body("b")}});
  EXPECT_EQ(query.debug_string(),
            "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"a\")), "
            "(1, Term(field=0, type=Str, \"b\"))], prefix: (2, Term(field=0, type=Str, \"c\")), max_expansions: 50 }");
  std::vector<std::string> seen;
  // The prefix is left out: it is the beginning of a word and need not be a term itself.
  query.query_terms([&](const Term& t, bool) { seen.emplace_back(*t.as_str()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // The prefix alone is a range over the dictionary, on any field.
  PhrasePrefixQuery alone({{0, Term::from_text(kTag, "ab")}});
  const Schema schema = search_test_schema();
  auto weight = alone.weight(ScoringMode::disabled(schema)).value();
  auto* range = dynamic_cast<InvertedIndexRangeWeight*>(weight.get());
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(*range->bounds().lower_bound.value(), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_TRUE(range->bounds().upper_bound.is_excluded());
  // The exclusive upper bound is the prefix with its last byte raised by one, so "ab" up to but
  // excluding "ac" covers the words starting with "ab".
  EXPECT_EQ(*range->bounds().upper_bound.value(), (std::vector<uint8_t>{'a', 'c'}));
  EXPECT_EQ(range->term_limit(), 50u);
}

TEST_F(PhrasePrefixTest, ExpansionsFollowThePhrase) {
  write({"x ab", "x abc", "x abd", "x ac", "x y ab", "ab x"});
  EXPECT_EQ(prefix_matches({{0, body("x")}, {1, body("ab")}}), (std::vector<DocId>{0, 1, 2}));
  // Expansions are taken in dictionary order: ab and abc use up the limit of 2, so abd is not
  // tried and document 2 drops out.
  EXPECT_EQ(prefix_matches({{0, body("x")}, {1, body("ab")}}, false, 2), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(prefix_matches({{0, body("x")}, {1, body("q")}}), (std::vector<DocId>{}));

  // One phrase term honours the prefix's offset; two or more need the
  // expansion right after the last phrase term.
  write({"a x bcd", "a bcd", "a b x cde", "a b cde"});
  EXPECT_EQ(prefix_matches({{0, body("a")}, {2, body("bc")}}), (std::vector<DocId>{0}));
  EXPECT_EQ(prefix_matches({{0, body("a")}, {1, body("b")}, {3, body("cd")}}), (std::vector<DocId>{3}));
}

TEST_F(PhrasePrefixTest, ScoresSeeksAndCounts) {
  std::vector<std::string> bodies;
  // These 100 documents match. Document 100, added after the loop, has both words but one position
  // too far apart.
  for (int i = 0; i < 100; ++i) bodies.push_back("a bcd " + std::to_string(i));
  bodies.push_back("a x bcd");
  write(bodies, {3});
  PhrasePrefixQuery query({{0, body("a")}, {1, body("bc")}});
  auto weight = query.weight(ScoringMode::enabled(*searcher_)).value();
  auto s = weight->scorer(searcher_->segment_reader(0), 1.0f).value();
  EXPECT_EQ(s->score(), 1.0f);  // one phrase term: 1.0 whatever BM25 says
  // Document 100 fails on positions and is the last one, so the miss names 101, one past the end.
  // The scorer is then exhausted, which is why the next steps open new ones.
  EXPECT_EQ(s->seek_exact(100), SeekExact::miss(101));
  auto fresh = weight->scorer(searcher_->segment_reader(0), 1.0f).value();
  std::array<DocId, DOC_BUFFER_LEN> buffer;
  // A full buffer of 64 and then 36 make 100 matches: the deleted document 3 is included, as in
  // count_including_deleted(), while count() gives 99.
  EXPECT_EQ(fresh->fill_buffer(buffer), 64u);
  EXPECT_EQ(fresh->fill_buffer(buffer), 36u);
  EXPECT_EQ(fresh->fill_buffer(buffer), 0u);
  EXPECT_EQ(weight->count(searcher_->segment_reader(0)).value(), 99u);
  auto again = weight->scorer(searcher_->segment_reader(0), 1.0f).value();
  EXPECT_EQ(again->count_including_deleted(), 100u);
  const Explanation explanation = query.explain(*searcher_, DocAddress{0, 5}).value();
  EXPECT_EQ(explanation.description(), "Phrase Prefix Scorer");
  EXPECT_EQ(explanation.value(), 1.0f);
  EXPECT_TRUE(explanation.details().has_value());

  // Two phrase terms score the BM25 of the phrase part.
  write({"a b cd", "a b cd a b"});
  PhrasePrefixQuery longer({{0, body("a")}, {1, body("b")}, {2, body("c")}});
  auto w = longer.weight(ScoringMode::enabled(*searcher_)).value();
  auto ls = w->scorer(searcher_->segment_reader(0), 1.0f).value();
  std::vector<Term> terms = {body("a"), body("b")};
  const Bm25Weight bm25 = Bm25Weight::for_terms(*searcher_, terms).value();
  const FieldNormReader norms = searcher_->segment_reader(0).fieldnorms_readers().section(kBody).value().value();
  EXPECT_EQ(ls->score(), bm25.score(norms.fieldnorm_id(0), 1));
  EXPECT_EQ(ls->advance(), 1u);
  EXPECT_EQ(ls->score(), bm25.score(norms.fieldnorm_id(1), 2));
}

}  // namespace
}  // namespace quillon
