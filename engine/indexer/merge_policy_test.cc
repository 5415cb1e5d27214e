#include "engine/indexer/merge_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillon {
namespace {

class MergePolicyTest : public ::testing::Test {
 protected:
  // A segment named `name` of `max_doc` documents, `deleted` of them deleted.
  SegmentMeta segment(const std::string& name, uint32_t max_doc, uint32_t deleted = 0) {
    SegmentId::Bytes bytes{};
    for (size_t i = 0; i < name.size() && i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(name[i]);
    const SegmentId id = SegmentId::from_bytes(bytes);
    names_[id] = name;
    SegmentMeta meta = inventory_.new_segment_meta(id, max_doc);
    return deleted > 0 ? meta.with_delete_meta(deleted, 1) : meta;
  }

  std::vector<std::vector<std::string>> candidates(const std::vector<SegmentMeta>& segments,
                                                   const LogMergePolicy& policy = LogMergePolicy()) {
    std::vector<std::vector<std::string>> out;
    for (const MergeCandidate& candidate : policy.compute_merge_candidates(segments)) {
      out.emplace_back();
      for (const SegmentId& id : candidate) out.back().push_back(names_.at(id));
    }
    return out;
  }

  SegmentMetaInventory inventory_;
  std::map<SegmentId, std::string> names_;
};

// The worked example: twelve segments, one too large, three levels, one
// candidate.
TEST_F(MergePolicyTest, WorkedExample) {
  std::vector<SegmentMeta> segments = {segment("A", 3'000'000, 1'000'000), segment("B", 12'000'000),
                                       segment("C", 1'500'000), segment("D", 400'000)};
  const std::vector<std::pair<std::string, uint32_t>> small = {{"E", 9'000}, {"F", 7'000}, {"G", 5'000},
                                                               {"H", 5'000}, {"I", 3'000}, {"J", 2'000},
                                                               {"K", 1'000}, {"L", 600}};
  for (const auto& [name, docs] : small) segments.push_back(segment(name, docs));
  EXPECT_EQ(candidates(segments), (std::vector<std::vector<std::string>>{{"E", "F", "G", "H", "I", "J", "K", "L"}}));
  segments.pop_back();
  EXPECT_TRUE(candidates(segments).empty());
}

TEST_F(MergePolicyTest, SizeLimitsAndLevels) {
  EXPECT_TRUE(candidates({}).empty());
  // Exactly 10,000,000 live documents take part; one more does not; a large
  // segment whose deletes bring it to the limit takes part.
  std::vector<SegmentMeta> limit;
  for (int i = 0; i < 7; ++i) limit.push_back(segment("s" + std::to_string(i), 9'000'000));
  limit.push_back(segment("at", 10'000'000));
  EXPECT_EQ(candidates(limit).size(), 1u);
  limit.back() = segment("over", 10'000'001);
  EXPECT_TRUE(candidates(limit).empty());
  limit.back() = segment("deleted", 12'000'000, 2'000'000);
  ASSERT_EQ(candidates(limit).size(), 1u);
  EXPECT_EQ(candidates(limit)[0].front(), "deleted");  // sorted by max_doc

  // Small segments, empty ones included, share one level: 7 none, 8 one,
  // 20 one candidate of twenty.
  std::vector<SegmentMeta> tiny;
  for (int i = 0; i < 20; ++i) tiny.push_back(segment("t" + std::to_string(i), i == 3 ? 0 : 100 + i));
  EXPECT_EQ(candidates({tiny.begin(), tiny.begin() + 7}).size(), 0u);
  EXPECT_EQ(candidates({tiny.begin(), tiny.begin() + 8}).size(), 1u);
  ASSERT_EQ(candidates(tiny).size(), 1u);
  EXPECT_EQ(candidates(tiny)[0].size(), 20u);

  // Two levels of eight: two candidates, the larger level first.
  std::vector<SegmentMeta> two_levels;
  for (int i = 0; i < 8; ++i) two_levels.push_back(segment("small" + std::to_string(i), 500));
  for (int i = 0; i < 8; ++i) two_levels.push_back(segment("big" + std::to_string(i), 1'000'000));
  const auto two = candidates(two_levels);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][0], "big0");
  EXPECT_EQ(two[1][0], "small0");
}

// A heavily deleted segment sorts by max_doc but is sized by its live
// documents, so it opens a low level that the larger segments after it join.
TEST_F(MergePolicyTest, DeletedSegmentsAreSizedByLiveDocuments) {
  const std::vector<SegmentMeta> segments = {segment("Q", 900'000), segment("P", 1'000'000, 990'000),
                                             segment("R", 800'000)};
  LogMergePolicy three;
  three.min_num_segments = 3;
  EXPECT_EQ(candidates(segments, three), (std::vector<std::vector<std::string>>{{"P", "Q", "R"}}));
  // With the default ratio no deletion share is enough on its own.
  LogMergePolicy ratio;
  EXPECT_TRUE(candidates({segment("X", 100, 99)}, ratio).empty());
  ratio.del_docs_ratio_before_merge = 0.5f;
  EXPECT_EQ(candidates({segment("Y", 100, 99)}, ratio), (std::vector<std::vector<std::string>>{{"Y"}}));
}

TEST_F(MergePolicyTest, Description) {
  EXPECT_EQ(LogMergePolicy().fmt(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1 }");
}

}  // namespace
}  // namespace quillon
