// Updates of a folder index on a small file system that fills up (a tmpfs
// the helper program mounts in namespaces of its own). Where no file system
// can be made, the engine's test of a full disk through its fault-injecting
// directory (index_writer_test.cc) stands in.
#include <gtest/gtest.h>

#include <string>

#include "engine/common/testing/test_util.h"

namespace nimbat::indexer {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::run_child;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

// The disk-full error reaches the caller, nothing crashes, the index holds
// its last commit or the new one, and the next update with space again
// leaves a clean build (the helper checks each of these and says which one
// failed).
TEST(DiskFullTest, UpdatesOfAFullFileSystemFailCleanlyAndHeal) {
  TempFolder dir;
  const fs::path docs = dir.path() / "docs";
  fs::create_directories(docs);
  for (int i = 0; i < 20; ++i) write_file(docs / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  const auto run = run_child({NIMBAT_DISK_FULL_BUILD, docs.string(), dir.path().string()});
  if (run.exit_code == 77) GTEST_SKIP() << "no small file system can be made here";
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // At least one update met the full disk.
  EXPECT_NE(run.out.find("No space left on device"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace nimbat::indexer
