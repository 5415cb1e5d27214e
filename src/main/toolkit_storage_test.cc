/*
 * Checks that entries survive a save and a load through a temporary folder, that unusable files
 * load as empty, and that the storage folder follows the environment. The second test changes
 * process-wide variables, so it saves them first and restores them last.
 */
#include "src/main/toolkit_storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/common/testing/test_util.h"

namespace nimbat::toolkit {
namespace {

using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

TEST(ToolkitStorageTest, FileRoundTripAndDamagedFiles) {
  TempFolder dir;
  // The subfolder does not exist yet, so save_file has to create it.
  const auto file = dir.path() / "Nimbat-AI" / "app.json";
  Storage storage;
  storage.set_string("theme_mode", "Dark");
  storage.set_string("search_history", "[\"中文\",\"a\\\"b\"]");
  ASSERT_TRUE(storage.save_file(file).ok());
  // Keys come out sorted, not in the order set, and the value's own quotes and backslash are
  // escaped again.
  EXPECT_EQ(read_file(file), "{\n  \"search_history\": \"[\\\"中文\\\",\\\"a\\\\\\\"b\\\"]\",\n  \"theme_mode\": \"Dark\"\n}\n");
  const Storage back = Storage::load_file(file);
  EXPECT_EQ(back.entries(), storage.entries());

  for (const char* damaged : {"", "[]", "{\"a\": 1}", "{\"a\": \"b\"} x", "{\"a\": \"b\""}) {
    write_file(file, damaged);
    EXPECT_TRUE(Storage::load_file(file).entries().empty()) << damaged;
  }
  EXPECT_TRUE(Storage::load_file(dir.path() / "none.json").entries().empty());
}

TEST(ToolkitStorageTest, StorageDirFollowsXdgConfigHome) {
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate what getenv returned; the pointers later tell only
  // whether the variable was set.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";

  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(storage_dir("Nimbat-AI"), std::filesystem::path("/x/config/Nimbat-AI"));
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as the XDG rules say
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(storage_dir("Nimbat-AI"), std::filesystem::path("/home/u/.config/Nimbat-AI"));
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(storage_dir("Nimbat-AI"), std::nullopt);

  // Both variables are unset by now, so one that was missing at the start stays missing.
  if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace nimbat::toolkit
