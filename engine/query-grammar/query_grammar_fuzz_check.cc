/*
 * Puts one text through the grammar and aborts on the first broken property. check_query_input
 * parses the text as given and again behind extra white space, then compares the two outcomes. A
 * refusal is checked for its message and ends there; an accepted tree goes on through the depth,
 * copy, hash, deduplication and default-field checks. The recursive helpers above it measure a
 * tree and look for leaves without a field.
 */
#include "engine/query-grammar/query_grammar_fuzz_check.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>

#include "engine/query-grammar/query_grammar.h"
#include "engine/query-grammar/user_input_ast.h"

namespace quillon::query_grammar {
namespace {

// Unlike assert, this still fires in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// Each nesting level adds at most a group clause, its entry's clause (NOT,
// a negated alternative, an AND group) and a boost.
constexpr int kMaxTreeDepth = 4 * (kMaxNestingDepth + 1) + 4;

// Counts the nodes on the longest path, leaf included: a lone leaf or an empty clause gives 1, and
// (a b)^2 gives 3 for boost, clause and leaf.
int depth(const UserInputAst& ast) {
  if (const auto* clause = ast.get_if<UserInputAst::Clause>()) {
    int deepest = 0;
    for (const auto& entry : clause->entries) deepest = std::max(deepest, depth(entry.second));
    return deepest + 1;
  }
  if (const auto* boost = ast.get_if<UserInputAst::Boost>()) return depth(*boost->inner) + 1;
  return 1;
}

bool every_leaf_has_a_field(const UserInputAst& ast) {
  if (const auto* clause = ast.get_if<UserInputAst::Clause>()) {
    for (const auto& entry : clause->entries) {
      if (!every_leaf_has_a_field(entry.second)) return false;
    }
    return true;
  }
  if (const auto* boost = ast.get_if<UserInputAst::Boost>()) return every_leaf_has_a_field(*boost->inner);
  // Clause and boost are ruled out above, so the node holds a Leaf and the pointer is not null.
  const UserInputLeaf& leaf = ast.get_if<UserInputAst::Leaf>()->leaf;
  if (const auto* lit = leaf.get_if<UserInputLiteral>()) return lit->field_name.has_value();
  if (const auto* range = leaf.get_if<UserInputLeaf::Range>()) return range->field.has_value();
  if (const auto* set = leaf.get_if<UserInputLeaf::Set>()) return set->field.has_value();
  if (const auto* regex = leaf.get_if<UserInputLeaf::Regex>()) return regex->field.has_value();
  return leaf.get_if<UserInputLeaf::Exists>() != nullptr;  // no All left
}

}  // namespace

void check_query_input(std::string_view text) {
  auto parsed = parse_user_input(text);
  auto spaced = parse_user_input(" \t\xE3\x80\x80" + std::string(text));  // space, TAB, U+3000
  check(parsed.ok() == spaced.ok());
  if (!parsed.ok()) {
    const SyntaxError& error = parsed.error();
    check(error.query() == text);
    // The two errors carry different query texts because of the added prefix, so only their
    // reasons are compared.
    check(error.reason() == spaced.error().reason());
    const std::string shown = error.to_string();
    check(shown.starts_with("Syntax Error: ") && shown.ends_with(text));
    return;
  }
  const UserInputAst& ast = parsed.value();
  check(ast == spaced.value());
  check(depth(ast) <= kMaxTreeDepth);

  const UserInputAst copy = ast;
  check(copy == ast);
  check(copy.hash() == ast.hash());

  const UserInputAst deduped = dedup_clauses(ast);
  check(deduped == dedup_clauses(copy));
  check(deduped.hash() == dedup_clauses(copy).hash());

  UserInputAst defaulted = deduped;
  defaulted.set_default_field("f");
  check(every_leaf_has_a_field(defaulted));
}

}  // namespace quillon::query_grammar
