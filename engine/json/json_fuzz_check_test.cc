#include "engine/json/json_fuzz_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quillon {
namespace {

// Every corpus file goes through the fuzzer's code path; a violated property
// aborts, so reaching the end is the whole check.
TEST(JsonFuzzCheckTest, ReplaysTheFuzzCorpus) {
  const std::filesystem::path corpus(QUILLON_JSON_FUZZ_CORPUS_DIR);
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  bool any = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << entry.path();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check_json_input(text);
    any = true;
  }
  // A corpus that went missing would make this test pass vacuously.
  EXPECT_TRUE(any) << "no files under " << corpus;
}

}  // namespace
}  // namespace quillon
