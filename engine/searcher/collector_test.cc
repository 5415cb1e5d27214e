/*
 * Checks the ranking of hits, first in TopNBuffer alone and then through collectors that search
 * real committed segments. The buffer tests fix the order of scores, ties and NaN, which the
 * search tests rely on when they expect hits of equal score by segment and document. The search
 * tests write segments, commit them and only then build a reader, since the reader opens what is
 * committed at that moment. Top collection is run both alone, where it may skip documents, and
 * paired with a count, which needs every match.
 */
#include "engine/collector/collector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/query/boolean_query.h"
#include "engine/query/const_scorer.h"
#include "engine/query/query_test_util.h"
#include "engine/query/term_query.h"
#include "engine/searcher/index_reader.h"

namespace quillon {
namespace {

using namespace testing_util;

TEST(TopNBufferTest, KeepsTheBestWithAThreshold) {
  // Limit 1: the third push truncates to {3} with threshold 1, then 2 is
  // appended; the final truncation keeps {3}.
  TopNBuffer<DocId> buffer(1);
  buffer.push(1.0f, 0);
  buffer.push(3.0f, 1);
  // Two entries are held with a limit of 1 and nothing has been dropped yet, so there is no score
  // to refuse others by.
  EXPECT_FALSE(buffer.threshold().has_value());
  buffer.push(2.0f, 2);
  ASSERT_TRUE(buffer.threshold().has_value());
  // The threshold is the score of the best entry dropped, 1, not that of the entry kept, 3.
  EXPECT_EQ(buffer.threshold()->first, 1.0f);
  // The buffer may hold more than its limit between truncations: here 3 and 2. Only into_sorted
  // cuts it to the final size.
  EXPECT_EQ(buffer.len(), 2u);
  // Equal to the threshold (and later): ignored.
  buffer.push(1.0f, 3);
  EXPECT_EQ(buffer.len(), 2u);
  EXPECT_EQ(std::move(buffer).into_sorted(), (std::vector<std::pair<Score, DocId>>{{3.0f, 1}}));

  // A NaN before any threshold is stored; it ranks after every number.
  TopNBuffer<DocId> nan(2);
  // Of the five entries only 1.0 (document 1) and 0.5 (document 3) may remain. A plain comparison
  // with NaN is false both ways, so without a rule of its own the early NaN could keep a place.
  nan.push(std::nanf(""), 0);
  nan.push(1.0f, 1);
  nan.push(-5.0f, 2);
  nan.push(0.5f, 3);
  nan.push(std::nanf(""), 4);
  const auto sorted = std::move(nan).into_sorted();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].second, 1u);
  EXPECT_EQ(sorted[1].second, 3u);
}

// Mend: the ranking is a strict total order even with NaN and ties, so a
// sort and a selection agree and every page comes from one order.
TEST(TopNBufferTest, RankingIsATotalOrderAndPagesAgree) {
  std::mt19937 rng(3);
  // Seven values for 400 entries force many ties; 0.0f and -0.0f also compare equal as floats.
  const float values[] = {std::nanf(""), 0.0f, -0.0f, 1.0f, 2.0f, -1.0f, std::numeric_limits<float>::infinity()};
  std::vector<std::pair<Score, DocAddress>> entries;
  for (uint32_t i = 0; i < 400; ++i) {
    // The document number i is unique, so no two addresses are the same and the address can settle
    // every tie.
    entries.emplace_back(values[rng() % 7], DocAddress{static_cast<uint32_t>(rng() % 3), i});
  }
  for (size_t a = 0; a < 60; ++a) {
    for (size_t b = 0; b < 60; ++b) {
      const auto& x = entries[a];
      const auto& y = entries[b];
      const bool xy = ranks_before(x.first, x.second, y.first, y.second);
      const bool yx = ranks_before(y.first, y.second, x.first, x.second);
      // For a == b this shows that an entry does not rank before itself, which a strict order
      // requires of std::sort and similar algorithms.
      EXPECT_FALSE(xy && yx);
      if (a != b) {
        EXPECT_TRUE(xy || yx);
      }
      // Every seventh entry serves as the third one, which keeps the transitivity check to 60 * 60
      // * 9 = 32'400 triples.
      for (size_t c = 0; c < 60; c += 7) {
        const auto& z = entries[c];
        if (xy && ranks_before(y.first, y.second, z.first, z.second)) {
          EXPECT_TRUE(ranks_before(x.first, x.second, z.first, z.second));
        }
      }
    }
  }
  // Pages of 10 drawn with growing limits join into the longest list.
  auto top = [&](size_t n) {
    TopNBuffer<DocAddress> buffer(n);
    for (const auto& [s, address] : entries) buffer.push(s, address);
    return std::move(buffer).into_sorted();
  };
  // The limit equals the number of entries, so nothing is dropped and this is the complete
  // ranking.
  const auto all = top(400);
  for (size_t n = 10; n <= 100; n += 10) {
    const auto page = top(n);
    ASSERT_EQ(page.size(), n);
    // Compares addresses rather than scores, because a NaN score would not equal itself.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(page[i].second, all[i].second);
  }
}

// A limit of zero is refused when the collector is made, before any search runs.
TEST(TopNBufferTest, LimitZeroStops) {
  EXPECT_THROW(TopScoreCollector::with_limit(0), Panic);
}

class CollectorTest : public ::testing::Test {
 protected:
  // Declared before index_, which is created inside this folder and must be destroyed before it.
  TempFolder folder_;
  Index index_ = create_index(folder_, search_test_schema());
};

TEST_F(CollectorTest, TopCountAndSetsOverSegmentsWithDeletions) {
  // Equal scores everywhere: order by segment, then doc.
  const Segment first = write_body_segment(index_, {"x", "x", "y", "x"}, {1});
  // Document 1 of the first segment is deleted, so "x" matches documents 0 and 3 there and 0 and 2
  // here: four in all.
  const Segment second = write_body_segment(index_, {"x", "y", "x"});
  commit_segments(index_, {first, second});
  // The manual policy registers no watch on the folder, so the searcher stays the one built here.
  const IndexReader reader = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();
  const auto searcher = reader.searcher();
  TermQuery x(Term::from_text(kBody, "x"), IndexRecordOption::kWithFreqs);

  const auto [top, count] =
      searcher->search(x, collect_both(TopScoreCollector::with_limit(3), CountCollector())).value();
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].second, (DocAddress{0, 0}));
  EXPECT_EQ(top[1].second, (DocAddress{0, 3}));
  EXPECT_EQ(top[2].second, (DocAddress{1, 0}));
  // Alone, the top collector prunes; the result is the same.
  EXPECT_EQ(searcher->search(x, TopScoreCollector::with_limit(3)).value(), top);
  EXPECT_EQ(searcher->search(x, CountCollector()).value(), 4u);

  const auto set = searcher->search(x, DocSetCollector()).value();
  EXPECT_EQ(set, (std::unordered_set<DocAddress>{{0, 0}, {0, 3}, {1, 0}, {1, 2}}));

  // Fewer matches than the limit, and no match at all.
  EXPECT_EQ(searcher->search(x, TopScoreCollector::with_limit(50)).value().size(), 4u);
  TermQuery none(Term::from_text(kBody, "none"), IndexRecordOption::kWithFreqs);
  const auto [nothing, zero] =
      searcher->search(none, collect_both(TopScoreCollector::with_limit(3), CountCollector())).value();
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(zero, 0u);
  EXPECT_TRUE(searcher->search(none, DocSetCollector()).value().empty());
}

// Pruning may skip documents but must not change the scores of the best k. Long random segments
// with deletions and several clauses compare it with a collection that visits every match; the
// fixed seed repeats the same corpus sequence on each run of one build.
TEST_F(CollectorTest, PrunedAndExhaustiveCollectionAgreeOnRandomCorpora) {
  std::mt19937 rng(17);
  std::vector<Segment> segments;
  for (int s = 0; s < 4; ++s) {
    std::vector<std::string> bodies;
    std::set<uint32_t> deleted;
    const int n = 500 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      std::string body;
      // The first segment has bodies of 1 to 5 words and the others of up to 60, so document
      // lengths differ between segments.
      const int len = 1 + static_cast<int>(rng() % (s == 0 ? 5 : 60));
      // The bound varies from 3 to 8, so words run from t0 to t7 and the low numbers are more
      // frequent. The queries below draw from the same eight words.
      for (int t = 0; t < len; ++t) body += "t" + std::to_string(rng() % (3 + rng() % 6)) + " ";
      bodies.push_back(body);
      if (rng() % 9 == 0) deleted.insert(static_cast<uint32_t>(i));
    }
    segments.push_back(write_body_segment(index_, bodies, deleted));
  }
  commit_segments(index_, segments);
  const IndexReader reader = IndexReaderBuilder(index_).reload_policy(ReloadPolicy::kManual).build().value();
  const auto searcher = reader.searcher();
  for (int q = 0; q < 20; ++q) {
    std::vector<BooleanQuery::Clause> clauses;
    // Two to four optional clauses; the same word may be drawn twice.
    for (int i = 0; i < 2 + q % 3; ++i) {
      clauses.emplace_back(Occur::kShould, std::make_unique<TermQuery>(Term::from_text(kBody, "t" + std::to_string(rng() % 8)),
                                                                        IndexRecordOption::kWithFreqs));
    }
    BooleanQuery query(std::move(clauses));
    for (size_t k : {1u, 10u, 37u}) {
      const auto [exhaustive, count] =
          searcher->search(query, collect_both(TopScoreCollector::with_limit(k), CountCollector())).value();
      const auto pruned = searcher->search(query, TopScoreCollector::with_limit(k)).value();
      // Stops the test on a mismatch, because the loop below indexes both lists by the size of
      // one.
      ASSERT_EQ(pruned.size(), exhaustive.size());
      EXPECT_EQ(count, query.count(*searcher).value());
      for (size_t i = 0; i < pruned.size(); ++i) {
        // Scores are compared, not addresses: sums of floats added in another order can round
        // differently and swap hits that nearly tie. The tolerance is relative to the score.
        ASSERT_NEAR(pruned[i].first, exhaustive[i].first, 1e-5f * exhaustive[i].first);
      }
    }
  }
}

}  // namespace
}  // namespace quillon
