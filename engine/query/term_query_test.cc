/*
 * Checks term queries end to end: small indexes are written, compiled into weights, and the
 * results compared with documents and counts worked out by hand. Most tests go through the
 * fixture's weight helper, then walk or count one segment with scores on or off. The walks cover
 * batches without scores, seeking in a scorer and pruning by a rising threshold. One test holds
 * pruning against an exhaustive walk of random corpora, and another runs weights on segments they
 * were not compiled for.
 */
#include "engine/query/term_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/query/const_scorer.h"
#include "engine/query/query_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

class TermQueryTest : public ::testing::Test {
 protected:
  // Compiles a throwaway query; the weight outlives it, so it must not refer back to the query
  // object. With scoring off the mode gets only the schema, so no searcher is there to look the
  // term up in.
  std::unique_ptr<Weight> weight(const Term& term, const SearcherView& searcher, bool scoring) {
    TermQuery query(term, IndexRecordOption::kWithFreqs);
    const ScoringMode mode = scoring ? ScoringMode::enabled(searcher) : ScoringMode::disabled(searcher.schema());
    Result<std::unique_ptr<Weight>> w = query.weight(mode);
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  // Declared before index_ because index_ is created from it; members are built in this order and
  // destroyed in reverse, so the folder outlasts the index.
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
};

// Collects the documents of the unscored walk. When sizes is given it receives one entry per
// callback, so an empty closing batch shows up as a 0.
std::vector<DocId> no_score_docs(const Weight& weight, const SegmentReader& reader, std::vector<size_t>* sizes = nullptr) {
  std::vector<DocId> docs;
  const Result<void> r = weight.for_each_no_score(reader, [&](std::span<const DocId> batch) {
    docs.insert(docs.end(), batch.begin(), batch.end());
    if (sizes) sizes->push_back(batch.size());
  });
  EXPECT_TRUE(r.ok());
  return docs;
}

TEST_F(TermQueryTest, ScoringDisabledWalksEveryDocumentOfTheTermInBatches) {
  // 300 documents, "even" in every second one: more than one postings block.
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) bodies.push_back(i % 2 == 0 ? "even word" : "odd word");
  // Documents 0 and 10 are deleted, and both hold "even".
  const Segment segment = write_body_segment(index_, bodies, {0, 10});
  const TestSearcher searcher = TestSearcher::open(index_, {segment});
  const SegmentReader& reader = searcher.segment_reader(0);
  auto even = weight(Term::from_text(kBody, "even"), searcher, false);
  std::vector<size_t> sizes;
  const std::vector<DocId> docs = no_score_docs(*even, reader, &sizes);
  ASSERT_EQ(docs.size(), 150u);
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i], 2 * i);
  // 150 matches fill two batches of 64 and leave 22; the short batch ends the walk.
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 22}));
  // Deleted documents are the caller's business, except in count.
  EXPECT_EQ(even->count(reader).value(), 148u);

  // The term in every document, scores off: all documents, no postings.
  auto word = weight(Term::from_text(kBody, "word"), searcher, false);
  // The choice is looked at directly because the walk's result alone would not show whether
  // postings were used.
  auto choice = dynamic_cast<const TermWeight&>(*word).specialized_scorer(reader, 1.0f).value();
  ASSERT_TRUE(std::holds_alternative<TermWeight::AllMatch>(choice));
  // 300, not 298: the route without postings also leaves deleted documents in.
  EXPECT_EQ(no_score_docs(*word, reader).size(), 300u);
  // Pruning compares scores, so a weight compiled without them must return an error and not walk.
  const Result<void> pruning = word->for_each_pruning(0.0f, reader, [](DocId, Score s) { return s; });
  ASSERT_FALSE(pruning.ok());
  EXPECT_EQ(pruning.error().to_string(),
            "An invalid argument was passed: 'for each pruning should only be called if scoring is enabled'");
}

TEST_F(TermQueryTest, ExactlyOneHundredTwentyEightDocumentsEndWithAnEmptyBatch) {
  std::vector<std::string> bodies(128, "same");
  // Keeps "same" out of one document, so that it does not match the whole segment and its postings
  // are walked.
  bodies.push_back("other");
  const Segment segment = write_body_segment(index_, bodies);
  const TestSearcher searcher = TestSearcher::open(index_, {segment});
  auto same = weight(Term::from_text(kBody, "same"), searcher, false);
  std::vector<size_t> sizes;
  no_score_docs(*same, searcher.segment_reader(0), &sizes);
  // 128 is exactly 2 * 64. A full batch does not tell that the end was reached, so a third batch
  // of 0 has to follow.
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 0}));
}

TEST_F(TermQueryTest, AbsentTermAndFieldsThatAreNotIndexed) {
  const Segment segment = write_body_segment(index_, {"a b", "c"});
  const TestSearcher searcher = TestSearcher::open(index_, {segment});
  const SegmentReader& reader = searcher.segment_reader(0);
  auto absent = weight(Term::from_text(kBody, "zzz"), searcher, true);
  // An absent term is not an error: the scorer call succeeds and yields one without documents.
  EXPECT_NE(dynamic_cast<EmptyScorer*>(absent->scorer(reader, 1.0f).value().get()), nullptr);
  EXPECT_EQ(absent->count(reader).value(), 0u);
  int calls = 0;
  ASSERT_TRUE(absent->for_each_no_score(reader, [&](std::span<const DocId>) { ++calls; }).ok());
  // The callback is not run even once here, whereas the default loop in weight.cc would hand over
  // one empty batch.
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(absent->explain(reader, 0).ok());

  TermQuery fast_only(Term::from_u64(kFastOnly, 3), IndexRecordOption::kBasic);
  // The refusal comes at compile time, before a segment is touched.
  const auto refused = fast_only.weight(ScoringMode::enabled(searcher));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QuillonError::Kind::kSchemaError);
  EXPECT_EQ(*refused.error().text(), "Field \"fastonly\" is not indexed.");
  EXPECT_EQ(fast_only.debug_string(), "TermQuery(Term(field=3, type=U64, 3))");
  int visited = 0;
  // Listing the terms and printing the query need no schema, so both work for a query that cannot
  // be compiled.
  fast_only.query_terms([&](const Term& term, bool positions) {
    EXPECT_EQ(term, Term::from_u64(kFastOnly, 3));
    EXPECT_FALSE(positions);
    ++visited;
  });
  EXPECT_EQ(visited, 1);
}

// A weight compiled with a searcher keeps the term's TermInfo per segment
// of that searcher; a reader of another segment still gets its documents,
// statistics come from the mode's provider (not from those lookups) when
// it is not the searcher, and only a segment looked up without the term is
// known to be empty.
TEST_F(TermQueryTest, WeightsCompiledForOneSearcherServeOtherSegmentsAndProviders) {
  // "x" is in documents 0 and 2 here and in 1 and 3 of the second segment, so hits from the wrong
  // segment would be noticed. Together the segments hold 7 documents, 4 of them with "x"; the
  // first alone holds 3, 2 of them with it.
  const Segment first = write_body_segment(index_, {"x a", "a", "x x b"});
  const Segment second = write_body_segment(index_, {"b", "x", "b b", "x b"});
  const TestSearcher only_first = TestSearcher::open(index_, {first});
  const TestSearcher both = TestSearcher::open(index_, {first, second});
  const SegmentReader& second_reader = both.segment_reader(1);
  const Term x = Term::from_text(kBody, "x");
  auto scored_docs = [](const Weight& w, const SegmentReader& reader) {
    std::vector<std::pair<DocId, Score>> out;
    EXPECT_TRUE(w.for_each(reader, [&](DocId d, Score s) { out.emplace_back(d, s); }).ok());
    return out;
  };

  // Compiled for the first segment, run on the second.
  auto narrow = weight(x, only_first, true);
  auto wide = weight(x, both, true);
  const auto narrow_on_second = scored_docs(*narrow, second_reader);
  ASSERT_EQ(narrow_on_second.size(), 2u);
  EXPECT_EQ(narrow_on_second[0].first, 1u);
  EXPECT_EQ(narrow_on_second[1].first, 3u);
  EXPECT_EQ(narrow->count(second_reader).value(), 2u);
  // The same count with scores off, where the weight was compiled from the schema alone.
  EXPECT_EQ(weight(x, only_first, false)->count(second_reader).value(), 2u);

  // The provider's statistics: the first segment's alone.
  TermQuery query(x, IndexRecordOption::kWithFreqs);
  // The second argument supplies the statistics while the first is the searcher to run on. Scores
  // must therefore match those of narrow, although the weight runs over both segments.
  auto provided = query.weight(ScoringMode::enabled(both, only_first)).value();
  EXPECT_EQ(scored_docs(*provided, both.segment_reader(0)), scored_docs(*narrow, only_first.segment_reader(0)));
  // Guards the check above: if both sets of statistics gave equal scores, that equality would
  // prove nothing.
  EXPECT_NE(scored_docs(*wide, both.segment_reader(0)), scored_docs(*narrow, only_first.segment_reader(0)));
  // Statistics summed from the weight's own lookups equal the provider's.
  const TestSearcher same_segments = TestSearcher::open(index_, {first, second});
  auto asked = query.weight(ScoringMode::enabled(both, same_segments)).value();
  for (uint32_t s = 0; s < 2; ++s) {
    EXPECT_EQ(scored_docs(*asked, both.segment_reader(s)), scored_docs(*wide, both.segment_reader(s)));
  }

  // Known empty only where the term was looked up and is missing.
  auto b = weight(Term::from_text(kBody, "b"), both, true);
  auto a = weight(Term::from_text(kBody, "a"), both, true);
  // "b" is in document 2 of the first segment.
  EXPECT_FALSE(b->known_empty(both.segment_reader(0)));
  EXPECT_TRUE(a->known_empty(second_reader));
  // This weight looked "a" up in the first segment only, so it cannot vouch for the second, even
  // though the term is missing there. The line below gets false because scores are off and no
  // lookup was made.
  EXPECT_FALSE(weight(Term::from_text(kBody, "a"), only_first, true)->known_empty(second_reader));
  EXPECT_FALSE(weight(Term::from_text(kBody, "a"), both, false)->known_empty(second_reader));
}

TEST_F(TermQueryTest, ScorerSeeksWithinAndAcrossBlocks) {
  std::vector<std::string> bodies;
  // Matches are the multiples of 3 from 0 to 999, which makes 334 documents.
  for (int i = 0; i < 1000; ++i) bodies.push_back(i % 3 == 0 ? "t pad" : "pad");
  const Segment segment = write_body_segment(index_, bodies);
  const TestSearcher searcher = TestSearcher::open(index_, {segment});
  auto w = weight(Term::from_text(kBody, "t"), searcher, true);
  auto scorer = w->scorer(searcher.segment_reader(0), 1.0f).value();
  EXPECT_EQ(scorer->doc(), 0u);
  EXPECT_EQ(scorer->size_hint(), 334u);
  EXPECT_EQ(scorer->seek(0), 0u);
  EXPECT_EQ(scorer->seek(3), 3u);
  // A target behind the current document does not move the scorer back; it stays on 3.
  EXPECT_EQ(scorer->seek(2), 3u);
  // 702 is 3 * 234, the first match at or after 700, and lies some 230 postings ahead of document
  // 3, in a later block.
  EXPECT_EQ(scorer->seek(700), 702u);
  EXPECT_EQ(scorer->seek_exact(705), SeekExact::hit(705));
  // A miss carries the next match, 708, and the scorer now stands there.
  EXPECT_EQ(scorer->seek_exact(706), SeekExact::miss(708));
  // For this target the miss gives back the target itself and the scorer does not move, as the
  // next line checks.
  EXPECT_EQ(scorer->seek_exact(0x7FFFFFFF), SeekExact::miss(0x7FFFFFFF));
  EXPECT_EQ(scorer->doc(), 708u);
  // Counts from the current document on: 708, 711, up to 999 is 291 / 3 + 1 = 98. Counting uses
  // the scorer up.
  EXPECT_EQ(scorer->count_including_deleted(), 98u);
  EXPECT_EQ(scorer->doc(), TERMINATED);
}

// Keeps the k best (score, doc) by the collectors' order: higher score,
// then lower doc.
struct TopK {
  // Must be at least 1, since push reads the last kept item once the list holds k.
  size_t k;
  std::vector<std::pair<Score, DocId>> items;
  // Stays at minus infinity until k items are held, so nothing is pruned while there is still
  // room.
  Score threshold = -std::numeric_limits<Score>::infinity();
  // Returns the score a later document has to beat. With k = 2 and scores 3, 1, 2 it returns minus
  // infinity, then 1, then 2, as the 1 is dropped.
  Score push(DocId doc, Score score) {
    items.emplace_back(score, doc);
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    if (items.size() > k) items.resize(k);
    // A later document with a score equal to the threshold would lose the tie on its higher id, so
    // strict pruning loses no result.
    if (items.size() == k) threshold = items.back().first;
    return threshold;
  }
};

TEST_F(TermQueryTest, PrunedTopKEqualsExhaustiveTopKOnRandomCorpora) {
  // The seed is fixed, so the same build draws the same corpora on each run.
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    TempFolder folder;
    Index index = create_index(folder, search_test_schema());
    std::vector<Segment> segments;
    for (int s = 0; s < 3; ++s) {
      std::vector<std::string> bodies;
      // Between 200 and 1099 documents, enough for several postings blocks.
      const int n = 200 + static_cast<int>(rng() % 900);
      for (int i = 0; i < n; ++i) {
        std::string body;
        // About a quarter of the documents may reach 300 words and the rest 20, so that scores
        // vary with length as well as frequency.
        const int len = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 300 : 20));
        // One word in 2, 3 or 4 is a hit for segments 0, 1 and 2, which varies how dense the
        // postings are.
        for (int t = 0; t < len; ++t) body += rng() % (2 + s) == 0 ? "hit " : "pad ";
        bodies.push_back(body);
      }
      segments.push_back(write_body_segment(index, bodies));
    }
    const TestSearcher searcher = TestSearcher::open(index, segments);
    auto w = weight(Term::from_text(kBody, "hit"), searcher, true);
    for (const SegmentReader& reader : searcher.segment_readers()) {
      for (size_t k : {1u, 5u, 40u}) {
        TopK exhaustive{k, {}}, pruned{k, {}};
        ASSERT_TRUE(w->for_each(reader, [&](DocId d, Score s) { exhaustive.push(d, s); }).ok());
        int reported = 0;
        ASSERT_TRUE(w->for_each_pruning(-std::numeric_limits<Score>::infinity(), reader, [&](DocId d, Score s) {
                       ++reported;
                       // Handing back the collector's threshold is what lets the walk skip more as
                       // better documents are found.
                       return pruned.push(d, s);
                     }).ok());
        // Compares scores exactly, not within a tolerance, so both walks must compute the same
        // float for a document.
        EXPECT_EQ(pruned.items, exhaustive.items) << "round " << round << " k " << k;
      }
    }
  }
}

TEST_F(TermQueryTest, PruningAboveTheMaximumReportsNothing) {
  // Identical documents, so they share one score.
  std::vector<std::string> bodies(500, "w w x");
  const Segment segment = write_body_segment(index_, bodies);
  const TestSearcher searcher = TestSearcher::open(index_, {segment});
  auto w = weight(Term::from_text(kBody, "w"), searcher, true);
  auto scorer = w->scorer(searcher.segment_reader(0), 1.0f).value();
  auto* term = dynamic_cast<TermScorer*>(scorer.get());
  ASSERT_NE(term, nullptr);
  EXPECT_TRUE(term->reads_term_freqs());
  EXPECT_GE(term->block_max_score(), term->score());
  int calls = 0;
  // The threshold must be beaten, and no document scores above the maximum, so the callback never
  // runs.
  term->for_each_pruning(term->max_score(), [&](DocId, Score s) { return ++calls, s; });
  EXPECT_EQ(calls, 0);
  // A threshold equal to the documents' score reports none of them.
  auto again = w->scorer(searcher.segment_reader(0), 1.0f).value();
  const Score score = again->score();
  ASSERT_TRUE(w->for_each_pruning(score, searcher.segment_reader(0), [&](DocId, Score s) { return ++calls, s; }).ok());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quillon
