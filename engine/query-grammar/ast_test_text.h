// A compact text of a UserInputAst for table tests; include from tests only.
//
//   clause       "(" entries ")" separated by spaces, each prefixed by its
//                occur: nothing, "?" Should, "+" Must, "-" MustNot
//   boost        the inner text, "^" and the factor
//   literal      [field ":"] the phrase, bare or between its quotes, then
//                "~N" for a slop and "<*>" for a prefix
//   all          "*"
//   exists       field ":EXISTS"
//   range        [field ":"] "[a" / "{a" / "(*" " TO " "b]" / "b}" / "*)"
//   set          [field ":"] "IN[" elements joined by "|" "]"
//   regex        [field ":"] "REGEX(" pattern ")"
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "engine/query-grammar/user_input_ast.h"

namespace quillon::testing_util {

inline std::string field_prefix(const std::optional<std::string>& field) { return field ? *field + ":" : ""; }

inline std::string ast_text(const UserInputAst& ast);

inline std::string leaf_text(const UserInputLeaf& leaf) {
  if (const auto* lit = leaf.get_if<UserInputLiteral>()) {
    std::string out = field_prefix(lit->field_name);
    switch (lit->delimiter) {
      case Delimiter::kNone:
        out += lit->phrase;
        break;
      case Delimiter::kSingleQuotes:
        out += "'" + lit->phrase + "'";
        break;
      case Delimiter::kDoubleQuotes:
        out += "\"" + lit->phrase + "\"";
        break;
    }
    if (lit->slop != 0) out += "~" + std::to_string(lit->slop);
    if (lit->prefix) out += "<*>";
    return out;
  }
  if (leaf.get_if<UserInputLeaf::All>()) return "*";
  if (const auto* exists = leaf.get_if<UserInputLeaf::Exists>()) return exists->field + ":EXISTS";
  if (const auto* range = leaf.get_if<UserInputLeaf::Range>()) {
    std::string out = field_prefix(range->field);
    switch (range->lower.kind()) {
      case UserInputBound::Kind::kInclusive: out += "[" + range->lower.text(); break;
      case UserInputBound::Kind::kExclusive: out += "{" + range->lower.text(); break;
      case UserInputBound::Kind::kUnbounded: out += "(*"; break;
    }
    out += " TO ";
    switch (range->upper.kind()) {
      case UserInputBound::Kind::kInclusive: out += range->upper.text() + "]"; break;
      case UserInputBound::Kind::kExclusive: out += range->upper.text() + "}"; break;
      case UserInputBound::Kind::kUnbounded: out += "*)"; break;
    }
    return out;
  }
  if (const auto* set = leaf.get_if<UserInputLeaf::Set>()) {
    std::string out = field_prefix(set->field) + "IN[";
    for (size_t i = 0; i < set->elements.size(); ++i) out += (i ? "|" : "") + set->elements[i];
    return out + "]";
  }
  const auto* regex = leaf.get_if<UserInputLeaf::Regex>();
  return field_prefix(regex->field) + "REGEX(" + regex->pattern + ")";
}

inline std::string ast_text(const UserInputAst& ast) {
  if (const auto* clause = ast.get_if<UserInputAst::Clause>()) {
    std::string out = "(";
    for (size_t i = 0; i < clause->entries.size(); ++i) {
      const auto& [occur, sub] = clause->entries[i];
      if (i) out += " ";
      if (occur == Occur::kShould) out += "?";
      if (occur == Occur::kMust) out += "+";
      if (occur == Occur::kMustNot) out += "-";
      out += ast_text(sub);
    }
    return out + ")";
  }
  if (const auto* boost = ast.get_if<UserInputAst::Boost>()) {
    std::ostringstream factor;
    factor << boost->factor;
    return ast_text(*boost->inner) + "^" + factor.str();
  }
  return leaf_text(ast.get_if<UserInputAst::Leaf>()->leaf);
}

}  // namespace quillon::testing_util
