/*
 * Renders a regular-expression query as text and builds its automaton weight, which shares the
 * compiled expression and takes kMaxMatchedTerms as its limit.
 */
#include "engine/query/regex_query.h"

#include "engine/query/automaton_weight.h"

namespace quillon {

std::string RegexQuery::debug_string() const {
  return "RegexQuery { regex: " + regex_->fmt() + ", field: " + field_.debug_string() + " }";
}

Result<std::unique_ptr<Weight>> RegexQuery::weight(const ScoringMode&) const {
  return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<FstRegex>>(field_, regex_, kMaxMatchedTerms));
}

}  // namespace quillon
