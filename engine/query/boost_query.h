// BoostQuery: an inner query with every score multiplied by a factor.
//
// Component `query`. The boost reaches scores only through the boost
// argument of Weight::scorer; with scores disabled the inner weight is used
// as it is. Specialised traversals of the inner weight (block-max pruning)
// are not used under a boost: the iteration operations run the default
// loops over the boosted scorer.
//
// Thread safety: immutable; may be shared.
#pragma once

#include <memory>

#include "engine/query/weight.h"

namespace quillon {

class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> weight, Score boost) : weight_(std::move(weight)), boost_(boost) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    return weight_->scorer(reader, boost * boost_);
  }
  // "Boost x{boost} of ..." over the inner explanation.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const SegmentReader& reader) const override { return weight_->count(reader); }

 private:
  std::unique_ptr<Weight> weight_;
  Score boost_;
};

class BoostQuery final : public Query {
 public:
  // Every boost is accepted: 0, negative and NaN ones too.
  BoostQuery(std::unique_ptr<Query> query, Score boost) : query_(std::move(query)), boost_(boost) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<BoostQuery>(query_->box_clone(), boost_); }
  // "Boost(query=" + inner debug text + ", boost=" + boost + ")".
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const override;
  void query_terms(FnRef<void(const Term&, bool)> visitor) const override { query_->query_terms(visitor); }

  const Query& query() const { return *query_; }
  Score boost() const { return boost_; }

 private:
  std::unique_ptr<Query> query_;
  Score boost_;
};

}  // namespace quillon
