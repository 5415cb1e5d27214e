#include "engine/src/document/document_fuzz_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillon {
namespace {

// Every corpus file goes through its fuzzer's code path; a violated property
// aborts, so reaching the end is the whole check.
void replay(const std::string& folder, void (*check)(std::span<const uint8_t>)) {
  const std::filesystem::path corpus = std::filesystem::path(QUILLON_DOCUMENT_FUZZ_CORPUS_DIR) / folder;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  bool any = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << entry.path();
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(data);
    any = true;
  }
  // A corpus that went missing would make this test pass vacuously.
  EXPECT_TRUE(any) << "no files under " << corpus;
}

TEST(DocumentFuzzCheckTest, ReplaysTheCompactDocCorpus) { replay("compact_doc", check_compact_doc_input); }

TEST(DocumentFuzzCheckTest, ReplaysTheStoredDocCorpus) { replay("stored_doc", check_stored_doc_input); }

}  // namespace
}  // namespace quillon
