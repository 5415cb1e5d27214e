// A writer process killed with SIGKILL at random moments, again and again:
// every time, the index must reopen at its last commit with every committed
// document exactly once, and the next commit must leave no file that
// meta.json does not use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/directory/mmap_directory.h"
#include "engine/indexer/index_writer.h"
#include "engine/indexer/segment_test_util.h"

namespace quillon {
namespace {

using namespace testing_util;

// The highest "committed N" the child printed before it died.
uint64_t last_reported(const std::string& out) {
  uint64_t last = 0;
  size_t pos = 0;
  while ((pos = out.find("committed ", pos)) != std::string::npos) {
    pos += 10;
    last = std::strtoull(out.c_str() + pos, nullptr, 10);
  }
  return last;
}

TEST(KillTest, EveryKillLeavesTheLastCommit) {
  const char* env = std::getenv("QUILLON_KILL_ITERATIONS");
  const int iterations = env != nullptr ? std::atoi(env) : 4;
  TempFolder folder;
  std::mt19937 rng(12345);
  uint64_t at_least = 0;
  for (int round = 0; round < iterations; ++round) {
    SCOPED_TRACE(round);
    const ChildRun run = run_child({QUILLON_KILL_WRITER, folder.path().string(), std::to_string(20 + rng() % 60)},
                                   std::chrono::milliseconds(100 + rng() % 900), "ready\n");
    const uint64_t reported = last_reported(run.out);
    ASSERT_TRUE(run.killed) << "the writer ended by itself";

    // Reopens at a commit: documents 0..N-1, each once, N at least what the
    // writer reported (it may have died between a commit and its report).
    const Index index = Index::open(MmapDirectory::open(folder.path()).value()).value();
    const std::vector<uint64_t> serials = committed_u64s(index);
    for (size_t i = 0; i < serials.size(); ++i) ASSERT_EQ(serials[i], i);
    EXPECT_GE(serials.size(), std::max(reported, at_least));
    at_least = serials.size();

    // After the next commit only files of meta.json's segments remain.
    {
      auto writer = IndexWriter::create(index, 1, 16'000'000).value();
      ASSERT_TRUE(writer->commit().ok());
    }
    std::set<std::string> used = {"meta.json", ".managed.json", ".quillon-writer.lock", ".quillon-meta.lock"};
    const IndexMeta committed_meta = index.load_metas().value();
    for (const SegmentMeta& segment : committed_meta.segments) {
      for (const auto& file : segment.list_files()) used.insert(file.string());
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      EXPECT_TRUE(used.contains(entry.path().filename().string())) << entry.path();
    }
  }
}

}  // namespace
}  // namespace quillon
