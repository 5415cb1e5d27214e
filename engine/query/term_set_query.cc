/*
 * Compiles a set of terms into one automaton per field and joins these as optional clauses of
 * which one must match. The constructor groups the terms by field and leaves each group sorted and
 * free of repeats. Later steps lean on that order: build_set inserts keys exactly as listed, and
 * an FST is built from keys in increasing order.
 */
#include "engine/query/term_set_query.h"

#include <algorithm>

#include "engine/common/text_forms.h"
#include "engine/fst/fst_builder.h"
#include "engine/query/automaton_weight.h"
#include "engine/query/boolean_query.h"

namespace quillon {
namespace {

QuillonError fst_build_error(const FstError& error) {
  return QuillonError::from_io_error(IoError(IoErrorKind::kOther, error.to_string()));
}

// The set of the terms' dictionary keys (value bytes without the type
// code), as an automaton.
Result<std::shared_ptr<const FstSetAutomaton>> build_set(const std::vector<Term>& terms) {
  std::vector<uint8_t> out;
  // Only a starting capacity; a larger set makes the vector grow.
  out.reserve(10'240);
  auto builder = FstMemoryBuilder::create(std::move(out));
  if (!builder.ok()) return fst_build_error(builder.error());
  for (const Term& term : terms) {
    // Each key gets the same value 0, since membership is all the set has to tell.
    auto inserted = builder->insert(term.serialized_value_bytes(), 0);
    if (!inserted.ok()) return fst_build_error(inserted.error());
  }
  auto bytes = std::move(builder).value().finish();
  if (!bytes.ok()) return fst_build_error(bytes.error());
  auto fst = Fst::open(OwnedBytes::from_vec(std::move(bytes).value()));
  if (!fst.ok()) return fst_build_error(fst.error());
  return std::make_shared<const FstSetAutomaton>(std::move(fst).value());
}

}  // namespace

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  // The field is read before push_back takes the term over.
  for (Term& term : terms) terms_map_[term.field()].push_back(std::move(term));
  for (auto& [field, list] : terms_map_) {
    std::sort(list.begin(), list.end());
    // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a, b,
    // b and then a, b.
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug_string() const {
  std::string out = "TermSetQuery { terms_map: {";
  bool first_field = true;
  for (const auto& [field, list] : terms_map_) {
    if (!first_field) out += ", ";
    first_field = false;
    out += field.debug_string() + ": [";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += list[i].debug_string();
    }
    out += "]";
  }
  return out + "} }";
}

Result<std::unique_ptr<Weight>> TermSetQuery::weight(const ScoringMode& mode) const {
  const Schema& schema = mode.schema();
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses;
  clauses.reserve(terms_map_.size());
  for (const auto& [field, list] : terms_map_) {
    const FieldEntry& entry = schema.get_field_entry(field);
    // One field that is not indexed fails the whole query, even when the other fields could be
    // searched.
    if (!entry.is_indexed()) {
      return QuillonError::schema_error("Field " + quote_text(entry.name()) + " is not indexed.");
    }
    QUILLON_TRY_ASSIGN(std::shared_ptr<const FstSetAutomaton> set, build_set(list));
    clauses.emplace_back(Occur::kShould,
                         std::make_unique<AutomatonWeight<FstSetAutomaton>>(field, std::move(set), std::nullopt));
  }
  return std::unique_ptr<Weight>(
      std::make_unique<BooleanWeight>(std::move(clauses), 1, false, CombinerKind::kDoNothing));
}

void TermSetQuery::query_terms(FnRef<void(const Term&, bool)> visitor) const {
  for (const auto& [field, list] : terms_map_) {
    // An automaton match needs no positions, hence false.
    for (const Term& term : list) visitor(term, false);
  }
}

}  // namespace quillon
