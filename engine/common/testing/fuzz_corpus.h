// Replaying a saved fuzz corpus in a normal test, so every input a fuzzer
// once found interesting keeps passing its check in CI.
// Header-only; include from tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine/common/testing/test_util.h"

namespace quillon::testing_util {

// Hands every file under `corpus` to `check`; a violated property aborts, so
// reaching the end is the whole check.
inline void replay_corpus(const std::filesystem::path& corpus, const std::function<void(const std::string&)>& check) {
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  bool any = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    check(read_file(entry.path()));
    any = true;
  }
  // A corpus that went missing would make the test pass vacuously.
  EXPECT_TRUE(any) << "no files under " << corpus;
}

}  // namespace quillon::testing_util
