// TermSetQuery: the documents holding at least one of a set of terms,
// possibly of several fields, without term statistics (every match scores
// 1.0).
//
// Component `query`. For each field the wanted values become an in-memory
// FST set, which walks the field's term dictionary as an automaton (one
// pruned pass over the dictionary instead of one lookup per term); the
// per-field weights are joined as Should clauses of a boolean weight that
// needs one of them.
//
// Thread safety: immutable; share freely.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/query/weight.h"

namespace quillon {

class TermSetQuery final : public Query {
 public:
  // Groups the terms by field; each group sorted and without repeats.
  explicit TermSetQuery(std::vector<Term> terms);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  // TermSetQuery { terms_map: {Field(0): [Term(...), ...], ...} }
  std::string debug_string() const override;
  // A BooleanWeight of one Should clause per field (no clause for an empty
  // set: nothing matches). SchemaError "Field "name" is not indexed." for a
  // field that is not indexed.
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  // Every term, field by field, positions not needed.
  void query_terms(FnRef<void(const Term&, bool)> visitor) const override;

  // By field id.
  const std::map<Field, std::vector<Term>>& terms_map() const { return terms_map_; }

 private:
  std::map<Field, std::vector<Term>> terms_map_;
};

}  // namespace quillon
