/*
 * Replays the stored columnar corpus through the same checks as the fuzz target; a broken property
 * aborts the process and fails no single expectation.
 */
#include "engine/columnar/columnar_fuzz_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/common/testing/fuzz_corpus.h"

namespace quillon {
namespace {

TEST(ColumnarFuzzCheckTest, ReplaysTheCorpus) {
  testing_util::replay_corpus(std::filesystem::path(QUILLON_COLUMNAR_FUZZ_CORPUS_DIR) / "columnar",
                              [](const std::string& data) { check_columnar_input(testing_util::as_bytes(data)); });
}

}  // namespace
}  // namespace quillon
