/*
 * Hands each text that the corpus replay supplies to the shared check, so a broken property ends
 * the whole test process rather than failing one expectation.
 */
#include "engine/query-parser/query_parser_fuzz_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/common/testing/fuzz_corpus.h"

namespace quillon::query_parser {
namespace {

TEST(QueryParserFuzzCheckTest, ReplaysTheFuzzCorpus) {
  testing_util::replay_corpus(std::filesystem::path(QUILLON_QUERY_PARSER_FUZZ_CORPUS_DIR),
                              [](const std::string& text) { check_query_parser_input(text); });
}

}  // namespace
}  // namespace quillon::query_parser
