#include "engine/query/bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "engine/fieldnorm/fieldnorm_table.h"
#include "engine/query/query_test_util.h"
#include "engine/query/term_query.h"

namespace quillon {
namespace {

using namespace testing_util;

void expect_rel(float actual, double expected) {
  EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-5) << "expected " << expected;
}

TEST(Bm25Test, ThreeDocumentFixtureMatchesTheFormula) {
  TempFolder folder;
  Index index = create_index(folder, search_test_schema());
  const Segment segment = write_body_segment(index, {"a b c", "a a d e f", "b"});
  const TestSearcher searcher = TestSearcher::open(index, {segment});
  const Term a = Term::from_text(kBody, "a");
  const Term terms[] = {a};
  const Bm25Weight weight = Bm25Weight::for_terms(searcher, terms).value();
  expect_rel(weight.idf_explanation()->value(), 0.470003635);
  EXPECT_FLOAT_EQ(weight.average_fieldnorm(), 3.0f);
  // Document 1: five tokens, "a" twice.
  expect_rel(weight.score(5, 2), 0.544214725);
  // Document 0: three tokens, "a" once: 1.034008 × 1 / (1 + 1.2 × (0.25 + 0.75)).
  expect_rel(weight.score(3, 1), 0.470003635 * 2.2 / 2.2);

  TermQuery query(a, IndexRecordOption::kWithFreqs);
  const Explanation explanation = query.explain(searcher, DocAddress{0, 1}).value();
  expect_rel(explanation.value(), 0.544214725);
  EXPECT_EQ(explanation.description(), "TermQuery, product of...");
  ASSERT_TRUE(explanation.details().has_value());
  ASSERT_EQ(explanation.details()->size(), 3u);
  EXPECT_EQ((*explanation.details())[0].description(), "(K1+1)");
  EXPECT_EQ((*explanation.details())[1].details()->size(), 2u);
  const Explanation& tf_part = (*explanation.details())[2];
  EXPECT_EQ(tf_part.details()->size(), 5u);
  EXPECT_EQ((*tf_part.details())[3].value(), 5.0f);
  ASSERT_TRUE(explanation.context().has_value());
  EXPECT_EQ(explanation.context()->at(0).rfind("Term=", 0), 0u);

  // The explanation equals the score the collectors see.
  std::unique_ptr<Weight> w = query.weight(ScoringMode::enabled(searcher)).value();
  std::vector<std::pair<DocId, Score>> seen;
  ASSERT_TRUE(w->for_each(searcher.segment_reader(0), [&](DocId d, Score s) { seen.emplace_back(d, s); }).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, 1u);
  EXPECT_EQ(seen[1].second, explanation.value());
  EXPECT_EQ(seen[0].second, query.explain(searcher, DocAddress{0, 0}).value().value());
}

TEST(Bm25Test, EdgeValues) {
  const Bm25Weight one = Bm25Weight::for_one_term(1, 1, 1.0f);
  expect_rel(one.idf_explanation()->value(), std::log(1.0 + 0.5 / 1.5));
  expect_rel(one.weight(), std::log(1.0 + 0.5 / 1.5) * 2.2);
  // Field-norm id 0: the normaliser is 0.3 whatever the average.
  for (float average : {0.5f, 3.0f, 1000.0f}) {
    const Bm25Weight w = Bm25Weight::for_one_term(1, 10, average);
    EXPECT_FLOAT_EQ(w.norm_cache()[0], 0.3f);
    expect_rel(w.score(0, 1), w.weight() / 1.3);
  }
  const Bm25Weight two = Bm25Weight::create(Explanation("idf", 1.5f), 2.0f);
  EXPECT_FALSE(two.explain(1, 1).details()->at(1).details().has_value());
  const Bm25Weight boosted = two.boost_by(3.0f);
  EXPECT_FLOAT_EQ(boosted.weight(), two.weight() * 3.0f);
  EXPECT_EQ(boosted.explain(7, 3).value(), boosted.score(7, 3));
  EXPECT_EQ(&boosted.norm_cache(), &two.norm_cache());
}

// Weights of alternating averages each get the table of their own
// average, also when the thread reuses tables.
TEST(Bm25Test, NormTableFollowsTheAverage) {
  for (float average : {2.0f, 3.0f, 2.0f, 0.0f, 3.0f, 5.0f, 7.0f, 11.0f, 2.0f, 13.0f, 3.0f, 0.5f, 7.0f}) {
    const Bm25Weight w = Bm25Weight::create(Explanation("idf", 1.0f), average);
    for (int id : {0, 1, 17, 255}) {
      const uint8_t byte = static_cast<uint8_t>(id);
      EXPECT_EQ(std::bit_cast<uint32_t>(w.norm_cache()[byte]), std::bit_cast<uint32_t>(bm25_norm(byte, average)))
          << average << " " << id;
    }
  }
}

// Mend: the bound must hold for every pair, also for fields whose
// documents all carry id 1 (no norms) and frequencies far above the length
// an id stands for.
TEST(Bm25Test, MaxScoreBoundsEveryScore) {
  for (float average : {0.3f, 1.0f, 7.5f, 400.0f}) {
    for (float boost : {1.0f, 0.25f, 9.0f}) {
      const Bm25Weight w = Bm25Weight::for_one_term(3, 1000, average).boost_by(boost);
      for (int id = 0; id < 256; ++id) {
        for (uint32_t tf : {1u, 2u, 17u, 255u, 100000u, 2013265944u, 4294967295u}) {
          ASSERT_LE(w.score(static_cast<uint8_t>(id), tf), w.max_score()) << id << " " << tf;
        }
      }
    }
  }
  // Negative weights score at most 0.
  const Bm25Weight negative = Bm25Weight::for_one_term(3, 1000, 5.0f).boost_by(-2.0f);
  EXPECT_EQ(negative.max_score(), 0.0f);
  EXPECT_LE(negative.score(0, 1000), 0.0f);
}

// Mend: the block bound built from the writer's best pair (chosen under the
// segment's average) bounds every document of the block under the search's
// average, which differs when the index has several segments.
TEST(Bm25Test, BlockBoundHoldsUnderAnotherAverage) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const float segment_average = 0.5f + static_cast<float>(rng() % 4000) / 10.0f;
    const float search_average = 0.5f + static_cast<float>(rng() % 4000) / 10.0f;
    std::array<float, 256> segment_norms;
    for (int id = 0; id < 256; ++id) segment_norms[id] = bm25_norm(static_cast<uint8_t>(id), segment_average);
    // A block the way the writer sees it.
    std::vector<std::pair<uint8_t, uint32_t>> docs;
    for (int i = 0; i < 128; ++i) {
      const uint32_t length = 1 + rng() % (rng() % 2 ? 30 : 3000);
      const uint32_t tf = 1 + rng() % std::min<uint32_t>(length, rng() % 3 ? 4 : 400);
      docs.emplace_back(fieldnorm_to_id(length), tf);
    }
    float best = 0.0f;
    std::pair<uint8_t, uint32_t> best_pair;
    for (size_t i = 0; i < docs.size(); ++i) {
      const float tf = static_cast<float>(docs[i].second);
      const float score = tf / (tf + segment_norms[docs[i].first]);
      if (i == 0 || !(best > score)) {
        best = score;
        best_pair = docs[i];
      }
    }
    // A stored frequency of 255 means "255 or more": the scorer then uses
    // max_score().
    if (best_pair.second >= 255) continue;
    const Bm25Weight w = Bm25Weight::for_one_term(1 + rng() % 50, 100, search_average);
    const std::optional<Score> bound = w.block_max_bound(best_pair.first, best_pair.second, segment_average);
    ASSERT_TRUE(bound.has_value());
    for (const auto& [id, tf] : docs) {
      ASSERT_LE(w.score(id, tf), *bound) << segment_average << " " << search_average;
    }
  }
  // No pair, no bound.
  EXPECT_FALSE(Bm25Weight::for_one_term(1, 10, 3.0f).block_max_bound(0, 0, 3.0f).has_value());
  EXPECT_FALSE(Bm25Weight::for_one_term(1, 10, 3.0f).block_max_bound(4, 2, std::nanf("")).has_value());
}

}  // namespace
}  // namespace quillon
