// A compact text of a LogicalAst for tests, with field names from a schema:
//   clause      "(" children ")", each child prefixed by "+" (Must), "-"
//               (MustNot) or nothing (Should)
//   boost       "(" inner ")^" factor
//   term        name ":" the value: text as it is, other kinds as the term's
//               debug text after its type ("U64, 5")
//   phrase      name ":\"" the token texts "\"", then "~slop" and "*"
//   range       name ":" "[" or "{" lower " TO " upper "]" or "}" ("*" open)
//   set         name ":IN[" the values "]"
//   all         "*"
//   regex       name ":/" the pattern "/"
// Header-only; include from tests only.
#pragma once

#include <string>

#include "engine/query-parser/logical_ast.h"
#include "engine/query/scoring.h"
#include "engine/schema/schema.h"

namespace quillon::testing_util {

inline std::string term_value_text(const Term& term) {
  if (auto text = term.as_str()) return std::string(*text);
  if (term.value_type() == Type::kJson) {
    const auto json = term.as_json();
    std::string out(reinterpret_cast<const char*>(json->path.data()), json->path.size());
    for (char& c : out) c = c == '\x01' ? '.' : c;
    const Term leaf(term.field(), static_cast<Type>(json->value[0]), json->value.subspan(1));
    return out + "." + std::string(debug_name(leaf.value_type())) + "=" + term_value_text(leaf);
  }
  // "Term(field=0, type=U64, 5)" -> "U64, 5".
  const std::string debug = term.debug_string();
  const size_t start = debug.find("type=");
  return debug.substr(start + 5, debug.size() - start - 6);
}

inline std::string logical_text(const LogicalAst& ast, const Schema& schema) {
  if (const auto* clause = ast.get_if<LogicalAst::Clause>()) {
    std::string out = "(";
    for (size_t i = 0; i < clause->children.size(); ++i) {
      if (i > 0) out += " ";
      const Occur occur = clause->children[i].first;
      out += occur == Occur::kMust ? "+" : occur == Occur::kMustNot ? "-" : "";
      out += logical_text(clause->children[i].second, schema);
    }
    return out + ")";
  }
  if (const auto* boost = ast.get_if<LogicalAst::Boost>()) {
    return "(" + logical_text(*boost->inner, schema) + ")^" + float_text(boost->factor);
  }
  const LogicalLeaf& leaf = ast.get_if<LogicalAst::Leaf>()->leaf;
  auto name = [&schema](const Term& term) { return schema.get_field_name(term.field()) + ":"; };
  if (const auto* term = std::get_if<TermLeaf>(&leaf)) return name(term->term) + term_value_text(term->term);
  if (const auto* phrase = std::get_if<PhraseLeaf>(&leaf)) {
    std::string out = name(phrase->terms[0].second) + "\"";
    for (size_t i = 0; i < phrase->terms.size(); ++i) {
      out += (i > 0 ? " " : "") + term_value_text(phrase->terms[i].second);
    }
    out += "\"";
    if (phrase->slop > 0) out += "~" + std::to_string(phrase->slop);
    if (phrase->prefix) out += "*";
    return out;
  }
  if (const auto* range = std::get_if<RangeLeaf>(&leaf)) {
    const Term* any = range->lower.value() ? range->lower.value() : range->upper.value();
    std::string out = any ? name(*any) : std::string(":");
    out += range->lower.is_excluded() ? "{" : "[";
    out += range->lower.value() ? term_value_text(*range->lower.value()) : "*";
    out += " TO ";
    out += range->upper.value() ? term_value_text(*range->upper.value()) : "*";
    out += range->upper.is_excluded() ? "}" : "]";
    return out;
  }
  if (const auto* set = std::get_if<SetLeaf>(&leaf)) {
    std::string out = set->terms.empty() ? std::string(":") : name(set->terms[0]);
    out += "IN[";
    for (size_t i = 0; i < set->terms.size(); ++i) out += (i > 0 ? " " : "") + term_value_text(set->terms[i]);
    return out + "]";
  }
  if (std::holds_alternative<AllLeaf>(leaf)) return "*";
  const auto& regex = std::get<RegexLeaf>(leaf);
  return schema.get_field_name(regex.field) + ":/" + regex.regex->pattern() + "/";
}

}  // namespace quillon::testing_util
