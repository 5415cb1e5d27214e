// Intersection, buffered union, exclusion, required-optional and
// minimum-match unions over small hand-made doc sets.
#include <gtest/gtest.h>

#include <random>

#include "engine/query/buffered_union.h"
#include "engine/query/combinators.h"
#include "engine/query/const_scorer.h"
#include "engine/query/intersection.h"

namespace quillon {
namespace {

// A scorer over a list of documents, each scoring its doc id / 10 + `bias`.
// Like a term scorer, which reads the field norm of its document, it must
// never be scored once it is exhausted.
class VecScorer final : public Scorer {
 public:
  explicit VecScorer(std::vector<DocId> docs, float bias = 0.0f) : docs_(std::move(docs)), bias_(bias) {}
  // i_ is pinned to the size at the end, so further calls keep answering TERMINATED.
  DocId advance() override { return ++i_ < docs_.size() ? docs_[i_] : (i_ = docs_.size(), TERMINATED); }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  // ADD_FAILURE records a failure without leaving the function, so the running test is marked as
  // failed while the walk goes on.
  Score score() override {
    if (doc() == TERMINATED) ADD_FAILURE() << "scored past TERMINATED";
    return static_cast<float>(doc()) / 10.0f + bias_;
  }
  int seeks = 0;

 private:
  std::vector<DocId> docs_;
  float bias_;
  size_t i_ = 0;
};

std::unique_ptr<Scorer> vec(std::vector<DocId> docs, float bias = 0.0f) {
  return std::make_unique<VecScorer>(std::move(docs), bias);
}


// Variadic because a std::initializer_list would have to copy its elements, which unique_ptr does
// not allow.
template <class... S>
std::vector<std::unique_ptr<Scorer>> members(S&&... s) {
  std::vector<std::unique_ptr<Scorer>> out;
  (out.push_back(std::forward<S>(s)), ...);
  return out;
}

// Starts from doc() rather than advance(), since a scorer stands on its first document once built;
// the scorer is left on TERMINATED.
std::vector<std::pair<DocId, Score>> walk(Scorer& scorer) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) out.emplace_back(d, scorer.score());
  return out;
}

std::vector<DocId> docs_of(Scorer& scorer) {
  std::vector<DocId> out;
  for (DocId d = scorer.doc(); d != TERMINATED; d = scorer.advance()) out.push_back(d);
  return out;
}

// 4 and 9 are in all three lists, and document 4 scores 0.4 three times, hence 1.2.
TEST(IntersectionTest, ExamplesAndEstimates) {
  auto inter = make_intersection(members(vec({1, 4, 7, 9}), vec({4, 9, 12}), vec({2, 4, 9})), 100);
  const auto got = walk(*inter);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 4u);
  EXPECT_FLOAT_EQ(got[0].second, 1.2f);
  EXPECT_EQ(got[1].first, 9u);
  EXPECT_EQ(inter->advance(), TERMINATED);

  EXPECT_NE(dynamic_cast<EmptyScorer*>(make_intersection({}, 10).get()), nullptr);
  auto single = make_intersection(members(vec({3, 5})), 10);
  EXPECT_NE(dynamic_cast<VecScorer*>(single.get()), nullptr);
  EXPECT_EQ(make_intersection(members(vec({1, 3}), vec({2, 4})), 10)->doc(), TERMINATED);

  auto seeker = make_intersection(members(vec({1, 4, 7, 9, 20}), vec({4, 9, 20})), 100);
  EXPECT_EQ(seeker->doc(), 4u);
  EXPECT_EQ(seeker->seek(2), 4u);
  EXPECT_EQ(seeker->seek(5), 9u);
  EXPECT_EQ(seeker->seek_exact(15), SeekExact::miss(20));
  EXPECT_EQ(seeker->seek(21), TERMINATED);

  EXPECT_EQ(intersection_size_estimate({100, 50}, 0), 0u);
  EXPECT_EQ(intersection_size_estimate({100, 50}, 1000), 6u);
  EXPECT_EQ(intersection_size_estimate({1000, 1000, 1000}, 1000), 1000u);
  // The estimate never exceeds the smallest member.
  EXPECT_EQ(intersection_size_estimate({900, 3}, 1000), 3u);

  // A lead on the last possible doc id: the next advance ends.
  auto last = make_intersection(members(vec({0x7FFFFFFE}), vec({0x7FFFFFFE})), 10);
  EXPECT_EQ(last->doc(), 0x7FFFFFFEu);
  EXPECT_EQ(last->advance(), TERMINATED);
}

TEST(BufferedUnionTest, WindowsScoresAndCounts) {
  // The first window covers 0 to 4095, so 4095 takes its last bit, 4096 forces a refill, and 9000
  // lies past that second window and needs a third. Document 5 is in both lists and appears once,
  // with 0.5 + 1.5.
  auto sum = make_buffered_union(members(vec({0, 5, 4095}), vec({5, 4096, 9000}, 1.0f)), CombinerKind::kSum, 10000);
  const auto got = walk(*sum);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].first, 5u);
  EXPECT_FLOAT_EQ(got[1].second, 0.5f + 1.5f);
  EXPECT_EQ(got[2].first, 4095u);
  EXPECT_EQ(got[3].first, 4096u);
  auto flat = make_buffered_union(members(vec({0, 5}), vec({5})), CombinerKind::kDoNothing, 10);
  EXPECT_EQ(walk(*flat), (std::vector<std::pair<DocId, Score>>{{0, 1.0f}, {5, 1.0f}}));
  EXPECT_EQ(make_buffered_union(members(vec({}), vec({})), CombinerKind::kSum, 10)->doc(), TERMINATED);

  // Seeks inside and beyond the window keep scores complete.
  auto seeker = make_buffered_union(members(vec({1, 10, 20, 5000, 7000}), vec({10, 30, 7000}, 1.0f)),
                                    CombinerKind::kSum, 10000);
  // The window built at construction starts at 1 and reaches 4096, so the seeks to 10 and 25 stay
  // inside it.
  EXPECT_EQ(seeker->seek(0), 1u);
  EXPECT_EQ(seeker->seek(10), 10u);
  EXPECT_FLOAT_EQ(seeker->score(), 1.0f + 2.0f);
  EXPECT_EQ(seeker->seek(25), 30u);
  // 6000 is past the window, so the members are probed one by one and the lowest landing, 7000
  // from both, is reported while the union itself stays on 30.
  EXPECT_EQ(seeker->seek_exact(6000), SeekExact::miss(7000));
  EXPECT_EQ(seeker->seek(6500), 7000u);
  // Complete although the probe had already moved the members: they still stand on 7000 when the
  // seek refills the window there.
  EXPECT_FLOAT_EQ(seeker->score(), 700.0f + 701.0f);
  EXPECT_EQ(seeker->seek(7001), TERMINATED);

  std::vector<DocId> seventy;
  for (DocId d = 0; d < 70; ++d) seventy.push_back(d * 100);
  auto filler = make_buffered_union(members(vec(seventy)), CombinerKind::kDoNothing, 10000);
  std::array<DocId, DOC_BUFFER_LEN> buffer;
  // The buffer takes 64 documents, 0 to 6300, crossing from the first window into one that starts
  // at 4100. 6400 becomes the current document and opens the second fill, which ends at 6900.
  EXPECT_EQ(filler->fill_buffer(buffer), 64u);
  EXPECT_EQ(filler->fill_buffer(buffer), 6u);
  EXPECT_EQ(filler->doc(), TERMINATED);

  auto counter = make_buffered_union(members(vec({1, 2, 3, 4, 5}), vec({5, 6, 7, 8, 9, 10000})),
                                     CombinerKind::kDoNothing, 10);
  // Nine documents from 1 to 9, with 5 counted once, plus 10000 from a second window; the num_docs
  // of 10 does not limit the count.
  EXPECT_EQ(counter->count_including_deleted(), 10u);
  EXPECT_EQ(union_size_estimate({500, 500}, 1000), 640u);
  EXPECT_EQ(union_size_estimate({}, 1000), 0u);
}

// Mend: a member that a seek_exact beyond the window leaves on TERMINATED or
// on a document it does not hold (an intersection whose lead found the
// target's neighbour) is repaired by the union's next seek, never taken as
// it stands: no member is scored past its end, no such document reported.
TEST(BufferedUnionTest, MembersLeftBySeekExactMissesAreSoughtAgain) {
  // The first member ends during the probe for 5000; the second member
  // holds 9000, which rebuilds the window there, and then ends.
  auto ended = make_buffered_union(members(vec({0, 4200}), vec({1, 9000})), CombinerKind::kSum, 20000);
  EXPECT_EQ(ended->seek_exact(5000), SeekExact::miss(9000));
  EXPECT_EQ(ended->seek_exact(9000), SeekExact::hit(9000));
  EXPECT_FLOAT_EQ(ended->score(), 900.0f);
  EXPECT_EQ(ended->advance(), TERMINATED);
  EXPECT_EQ(ended->advance(), TERMINATED);

  // The intersection's common documents are 0, 9000 and 12000; probed for
  // 9500, its lead lands on 9550, which the other member lacks.
  auto stale = make_buffered_union(
      members(make_intersection(members(vec({0, 9000, 9550, 12000}), vec({0, 9000, 9600, 12000})), 100000),
              vec({1, 9500, 9700}, 1.0f)),
      CombinerKind::kSum, 100000);
  // The hit comes from the second list. The seek that follows moves the intersection on from 9550
  // to 12000, so 951 is that list's 950 + 1 alone.
  EXPECT_EQ(stale->seek_exact(9500), SeekExact::hit(9500));
  EXPECT_FLOAT_EQ(stale->score(), 951.0f);
  std::vector<DocId> rest;
  for (DocId d = stale->advance(); d != TERMINATED; d = stale->advance()) rest.push_back(d);
  EXPECT_EQ(rest, (std::vector<DocId>{9700, 12000}));

  // The same through an intersection probing the union, as a two-word
  // search over two fields does.
  auto probed = make_intersection(
      members(vec({1, 5000, 9000, 9001}),
              make_buffered_union(members(vec({1, 4200}), vec({2, 9000, 9001})), CombinerKind::kSum, 20000)),
      20000);
  // The union lacks 5000 and the first list lacks 2 and 4200, which leaves these three.
  EXPECT_EQ(docs_of(*probed), (std::vector<DocId>{1, 9000, 9001}));
}

TEST(ExclusionTest, Examples) {
  EXPECT_EQ(docs_of(*make_exclusion(vec({1, 2, 3, 5}), members(vec({2, 3})))), (std::vector<DocId>{1, 5}));
  auto starts = make_exclusion(vec({1, 2, 3, 5}), members(vec({1})));
  EXPECT_EQ(starts->doc(), 2u);
  EXPECT_EQ(docs_of(*make_exclusion(vec({1, 2, 5, 7}), members(vec({2}), vec({5})))), (std::vector<DocId>{1, 7}));
  EXPECT_EQ(make_exclusion(vec({1, 2}), members(vec({1, 2})))->doc(), TERMINATED);
  auto scored = make_exclusion(vec({3, 4}, 1.0f), members(vec({3})));
  // Document 3 is excluded, so the score is that of 4: 0.4 + 1.0.
  EXPECT_FLOAT_EQ(scored->score(), 1.4f);
  EXPECT_EQ(scored->cost(), 2u);
}

TEST(RequiredOptionalTest, AddsTheOptionalScoreWhereItMatches) {
  auto scorer = make_required_optional(vec({1, 4}), vec({4, 9}, 1.0f), CombinerKind::kSum);
  EXPECT_EQ(scorer->doc(), 1u);
  // The optional list starts on 4, past document 1, so it adds nothing here.
  EXPECT_FLOAT_EQ(scorer->score(), 0.1f);
  EXPECT_EQ(scorer->advance(), 4u);
  EXPECT_FLOAT_EQ(scorer->score(), 0.4f + 1.4f);
  EXPECT_FLOAT_EQ(scorer->score(), 0.4f + 1.4f);
  EXPECT_EQ(scorer->advance(), TERMINATED);
  auto flat = make_required_optional(vec({1}), vec({1}), CombinerKind::kDoNothing);
  EXPECT_EQ(flat->score(), 1.0f);
}

TEST(MinimumMatchUnionTest, Examples) {
  auto scorer = make_minimum_match_union(members(vec({1, 2, 3}), vec({2, 3}), vec({3, 4})), 2, CombinerKind::kSum);
  // 1 is in a single list and is passed over. 2 is in two, 0.2 + 0.2; 3 is in all three, 0.3 each;
  // 4 is again in one, so the scorer ends.
  EXPECT_EQ(scorer->doc(), 2u);
  EXPECT_FLOAT_EQ(scorer->score(), 0.4f);
  EXPECT_EQ(scorer->advance(), 3u);
  EXPECT_FLOAT_EQ(scorer->score(), 0.9f);
  EXPECT_EQ(scorer->advance(), TERMINATED);
  // Two members cannot reach a minimum of 3, so the scorer is built already ended.
  EXPECT_EQ(make_minimum_match_union(members(vec({1}), vec({1})), 3, CombinerKind::kSum)->doc(), TERMINATED);
  auto cost = make_minimum_match_union(members(vec({1, 2, 3}), vec({2, 3})), 2, CombinerKind::kDoNothing);
  EXPECT_EQ(cost->cost(), 3u);
}

// Random doc sets against std::set references.
TEST(CombinatorsTest, RandomDifferential) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    // Universes of at most 200 ids fit in one window; those of up to 20000 can span several.
    const uint32_t universe = 1 + rng() % (rng() % 2 ? 200 : 20000);
    auto random_set = [&]() {
      std::vector<DocId> docs;
      // 1 takes every id, 8 about one in eight. Ids are tried in ascending order, so the list
      // comes out sorted without duplicates.
      const uint32_t density = 1 + rng() % 8;
      for (DocId d = 0; d < universe; ++d) {
        if (rng() % density == 0) docs.push_back(d);
      }
      return docs;
    };
    const int n = 2 + static_cast<int>(rng() % 3);
    std::vector<std::vector<DocId>> sets;
    for (int i = 0; i < n; ++i) sets.push_back(random_set());
    auto make_all = [&]() {
      std::vector<std::unique_ptr<Scorer>> out;
      for (const auto& s : sets) out.push_back(vec(s));
      return out;
    };
    // A set holds a document at most once, so the count is the number of sets with it; the map's
    // order keeps the reference lists ascending.
    std::map<DocId, int> hits;
    for (const auto& s : sets) {
      for (DocId d : s) ++hits[d];
    }
    std::vector<DocId> in_all, in_any, at_least_two;
    for (const auto& [d, c] : hits) {
      in_any.push_back(d);
      if (c == n) in_all.push_back(d);
      if (c >= 2) at_least_two.push_back(d);
    }
    std::vector<DocId> first_minus_rest;
    for (DocId d : sets[0]) {
      // A count of 1 for a document of the first set means no other set has it.
      if (hits[d] == 1) first_minus_rest.push_back(d);
    }
    EXPECT_EQ(docs_of(*make_intersection(make_all(), universe)), in_all);
    EXPECT_EQ(docs_of(*make_buffered_union(make_all(), CombinerKind::kSum, universe)), in_any);
    EXPECT_EQ(docs_of(*make_minimum_match_union(make_all(), 2, CombinerKind::kSum)), at_least_two);
    std::vector<std::unique_ptr<Scorer>> rest = make_all();
    std::unique_ptr<Scorer> first = std::move(rest[0]);
    rest.erase(rest.begin());
    EXPECT_EQ(docs_of(*make_exclusion(std::move(first), std::move(rest))), first_minus_rest);
    // Seeks to random targets land where the reference says.
    auto seeker = make_buffered_union(make_all(), CombinerKind::kSum, universe);
    auto inter = make_intersection(make_all(), universe);
    DocId target = 0;
    while (true) {
      // Targets strictly rise, since scorers do not move backwards. Steps of at most 700 are well
      // under the window length, so many seeks stay inside the current window while their sum can
      // leave it.
      target += 1 + rng() % 700;
      // Targets up to universe + 9 are let through, so the end can be tested as well.
      if (target >= universe + 10) break;
      const auto expect_any = std::lower_bound(in_any.begin(), in_any.end(), target);
      EXPECT_EQ(seeker->seek(target), expect_any == in_any.end() ? TERMINATED : *expect_any);
      const auto expect_all = std::lower_bound(in_all.begin(), in_all.end(), target);
      // Mixing both calls on one scorer checks that a seek after a seek_exact miss still lands on
      // a common document.
      if (rng() % 2) {
        EXPECT_EQ(inter->seek(target), expect_all == in_all.end() ? TERMINATED : *expect_all);
      } else {
        const SeekExact answer = inter->seek_exact(target);
        // The landing is not compared: after a miss an intersection may stand on a document that
        // not all members hold.
        EXPECT_EQ(answer.found, expect_all != in_all.end() && *expect_all == target);
      }
    }
  }
}

}  // namespace
}  // namespace quillon
