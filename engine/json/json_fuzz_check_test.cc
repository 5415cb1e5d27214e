/*
 * Hands each text that replay_corpus takes from the JSON fuzz corpus directory to
 * check_json_input, where a failed check aborts the test binary.
 */
#include "engine/json/json_fuzz_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/common/testing/fuzz_corpus.h"

namespace quillon {
namespace {

TEST(JsonFuzzCheckTest, ReplaysTheFuzzCorpus) {
  testing_util::replay_corpus(std::filesystem::path(QUILLON_JSON_FUZZ_CORPUS_DIR),
                              [](const std::string& text) { check_json_input(text); });
}

}  // namespace
}  // namespace quillon
