// RegexQuery: the documents holding, in one field, a term matched in full
// by a regular expression (no implicit wildcard at either end).
//
// Component `query`. The expression arrives compiled into a DFA (FstRegex)
// and is shared by reference count with every clone of the query and every
// weight; the weight is an AutomatonWeight over it, so every match scores
// the same, and a walk matches at most kMaxMatchedTerms terms per segment.
//
// Thread safety: immutable; share freely.
#pragma once

#include <memory>
#include <string>

#include "engine/fst/regex/fst_regex.h"
#include "engine/query/weight.h"

namespace quillon {

class RegexQuery final : public Query {
 public:
  RegexQuery(std::shared_ptr<const FstRegex> regex, Field field) : regex_(std::move(regex)), field_(field) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RegexQuery>(regex_, field_); }
  // RegexQuery { regex: <the compiled expression's dump>, field: Field(2) }
  std::string debug_string() const override;
  // Cannot fail; the scoring mode is not consulted.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;

  const std::shared_ptr<const FstRegex>& regex() const { return regex_; }
  Field field() const { return field_; }

 private:
  std::shared_ptr<const FstRegex> regex_;
  Field field_;
};

}  // namespace quillon
