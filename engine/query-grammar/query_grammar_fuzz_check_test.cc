/*
 * Replays the stored corpus files through check_query_input under gtest; a broken property aborts
 * the whole test process instead of failing one expectation.
 */
#include "engine/query-grammar/query_grammar_fuzz_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/common/testing/fuzz_corpus.h"

namespace quillon::query_grammar {
namespace {

TEST(QueryGrammarFuzzCheckTest, ReplaysTheFuzzCorpus) {
  testing_util::replay_corpus(std::filesystem::path(QUILLON_QUERY_GRAMMAR_FUZZ_CORPUS_DIR),
                              [](const std::string& text) { check_query_input(text); });
}

}  // namespace
}  // namespace quillon::query_grammar
