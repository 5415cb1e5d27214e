// The query grammar: the text a user types into the search box, read into a
// UserInputAst, and the removal of repeated clauses from that tree.
//
// The grammar knows nothing of the schema; it only recognises the shapes of
// the language: words, quoted texts, numbers, field names, "+" and "-"
// signs, the operators "AND ", "OR " and "NOT", parentheses, boosts ("^2"),
// prefix and slop marks ("*", "~2"), ranges (">=5", "[a TO b}"), sets
// ("IN [a b]"), existence tests ("field:*") and regular expressions
// ("/ab.*c/"). It is a hand-written recursive-descent parser with ordered
// alternatives: every production either succeeds, returning what it read
// and where it stopped, or fails without consuming anything.
//
// Two things differ from a plain ordered-alternatives reading:
//   - Parentheses, NOT and field groups nest at most kMaxNestingDepth
//     levels deep; deeper input fails at once with kTooDeep. Each leaf is
//     read once, so the work grows linearly with the nesting.
//   - Every Unicode white-space character separates words (the
//     ideographic space U+3000 that Chinese input methods type, the no-break
//     space, ...), not only space, TAB, LF and CR. The operators remain
//     "AND " and "OR " with an ASCII space.
//
// Includes engine/common only. Pure functions of their input: any thread,
// any number at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/result.h"
#include "engine/query-grammar/user_input_ast.h"

namespace quillon::query_grammar {

// Parentheses, NOT and field groups may nest this deep.
inline constexpr int kMaxNestingDepth = 100;

// Why the grammar refused a text.
enum class GrammarError : uint8_t {
  // The text is not a query of the language (this includes text that is not
  // UTF-8, and an existence test "*" without a field name).
  kSyntax = 0,
  // Parentheses, NOT or field groups nested deeper than kMaxNestingDepth.
  kTooDeep = 1,
};

struct ParsedQuery {
  UserInputAst ast;
  // The text not read: a suffix of the input (empty when all was read).
  std::string_view rest;
};

// The query production: skips leading white space, reads a query (the
// boolean form "a AND b c OR -d", or a single signed and boosted leaf),
// skips trailing white space and returns the tree and the rest of the text.
// The inside of every pair of parentheses is read by the same production.
// An empty text fails with kSyntax.
Result<ParsedQuery, GrammarError> parse_query(std::string_view text);

// Removes repeated clauses, bottom-up: in every clause list an entry equal
// to an earlier one (same optional occur, structurally equal sub-tree) is
// dropped, the first staying and the order kept; then every remaining entry
// without occur whose sub-tree is a clause of exactly one entry is replaced
// by that entry. The inside of a boost is not visited; a tree that is not a
// clause is returned unchanged.
UserInputAst dedup_clauses(UserInputAst ast);

// The grammar's refusal of a whole query text, as the query parser reports
// it in its syntax-error kind.
class SyntaxError {
 public:
  SyntaxError(std::string query, GrammarError reason) : query_(std::move(query)), reason_(reason) {}

  // The whole query text as received, leading white space included.
  const std::string& query() const { return query_; }
  GrammarError reason() const { return reason_; }
  // What the syntax error carries: the query text itself, or for a query
  // nested too deeply "groups nested more than 100 levels deep: " and the
  // query text.
  std::string payload() const;
  // "Syntax Error: " and the payload.
  std::string to_string() const;

  bool operator==(const SyntaxError&) const = default;

 private:
  std::string query_;
  GrammarError reason_;
};

// What the query parser does with a whole query text before converting it:
// leading white space is skipped; nothing left gives the empty clause;
// otherwise the query production must read all of the text.
Result<UserInputAst, SyntaxError> parse_user_input(std::string_view query);

}  // namespace quillon::query_grammar
