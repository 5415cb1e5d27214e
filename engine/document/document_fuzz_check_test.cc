/*
 * Replays the saved corpus files through the two check functions as ordinary tests.
 */
#include "engine/document/document_fuzz_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include "engine/common/testing/fuzz_corpus.h"

namespace quillon {
namespace {

// A broken property aborts the whole test process instead of failing one expectation, so a replay
// that returns has passed its checks.
void replay(const std::string& folder, void (*check)(std::span<const uint8_t>)) {
  testing_util::replay_corpus(std::filesystem::path(QUILLON_DOCUMENT_FUZZ_CORPUS_DIR) / folder,
                              [check](const std::string& data) { check(testing_util::as_bytes(data)); });
}

TEST(DocumentFuzzCheckTest, ReplaysTheCompactDocCorpus) { replay("compact_doc", check_compact_doc_input); }

TEST(DocumentFuzzCheckTest, ReplaysTheStoredDocCorpus) { replay("stored_doc", check_stored_doc_input); }

}  // namespace
}  // namespace quillon
