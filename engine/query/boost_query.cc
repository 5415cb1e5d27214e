/*
 * Scales an inner query's scores by a factor: explanations are multiplied here, and the wrapping
 * weight is left out when scores are disabled.
 */
#include "engine/query/boost_query.h"

namespace quillon {

Result<Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
  QUILLON_TRY_ASSIGN(Explanation inner, weight_->explain(reader, doc));
  // The inner value is read before the next line moves it; 2 under a boost of 3 gives 6.
  Explanation explanation("Boost x" + float_text(boost_) + " of ...", inner.value() * boost_);
  explanation.add_detail(std::move(inner));
  return explanation;
}

std::string BoostQuery::debug_string() const {
  return "Boost(query=" + query_->debug_string() + ", boost=" + float_text(boost_) + ")";
}

Result<std::unique_ptr<Weight>> BoostQuery::weight(const ScoringMode& mode) const {
  QUILLON_TRY_ASSIGN(std::unique_ptr<Weight> inner, query_->weight(mode));
  if (!mode.is_enabled()) return inner;
  return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

}  // namespace quillon
