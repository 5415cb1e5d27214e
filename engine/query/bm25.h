// Bm25Weight: the engine's relevance model, Okapi BM25 with k1 = 1.2 and
// b = 0.75, document lengths taken from field norms.
//
// Component `query`. Every length-dependent part of the formula sits in a
// 256-entry table, one per field-norm id, shared by reference count between
// the copies handed to the scorers of one search: a score costs one lookup,
// one addition, one division and one multiplication, all in f32.
//
// Score upper bounds (for block-max pruning) are true bounds of what score()
// returns, float rounding included; see max_score() and block_max_bound().
//
// Thread safety: immutable after construction; copies share the table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/common/result.h"
#include "engine/query/explanation.h"
#include "engine/query/scoring.h"
#include "engine/schema/term.h"

namespace quillon {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

float bm25_norm(uint8_t id, float average_fieldnorm);

class Bm25Weight {
 public:
  // Relative slack added to computed bounds: covers the roundings of
  // score() (three correctly rounded operations), of the bound itself, of
  // sums of scores added in another order than their bounds, and of the
  // writer's choice of a block's best document, all far below it.
  static constexpr float kBoundSlackFactor = 1.00001f;

  // Statistics of `terms`, all of one field (several terms count as one
  // pseudo-term whose idf is the sum of theirs). An empty list or terms of
  // several fields stop the thread; errors of `statistics` are returned.
  static Result<Bm25Weight> for_terms(const ScoringStatistics& statistics, std::span<const Term> terms);
  // REQUIRES: doc_freq <= total_num_docs (else the thread stops).
  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t total_num_docs, Score average_fieldnorm);
  static Bm25Weight create(Explanation idf_explanation, Score average_fieldnorm);

  // A copy whose scores are multiplied by `boost`.
  Bm25Weight boost_by(Score boost) const;

  Score score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return (tf / ((*norm_cache_)[fieldnorm_id] + tf)) * weight_;
  }
  // No document of the term scores more, whatever its length and
  // frequency: the weight itself, since tf / (tf + norm) never exceeds 1 in
  // f32 for a norm of at least 0 (0 for a negative weight, whose scores are
  // all at most 0; 0 also for a NaN weight, whose scores are all NaN and
  // never reported).
  Score max_score() const;
  // An upper bound of the scores of a postings block whose skip entry names
  // (`fieldnorm_id`, `term_freq`) as its best document, chosen by the
  // segment writer with the segment's own average length
  // `segment_average_fieldnorm` (not this search's). Nothing when the pair
  // cannot bound the block (a term frequency of 0: the entry carries none;
  // an average that is not a positive finite number): use max_score().
  std::optional<Score> block_max_bound(uint8_t fieldnorm_id, uint32_t term_freq,
                                       float segment_average_fieldnorm) const;
  // The part of block_max_bound() that depends on the segment only,
  // computed once per scorer: min(1, s / a), or NaN when the averages
  // cannot bound blocks.
  float block_bound_shrink(float segment_average_fieldnorm) const;
  // block_max_bound() with that factor; nothing for a frequency of 0 or a
  // NaN factor.
  std::optional<Score> block_max_bound_with(uint8_t fieldnorm_id, uint32_t term_freq, float shrink,
                                            float segment_average_fieldnorm) const {
    if (!(weight_ > 0.0f)) return max_score();
    if (term_freq == 0 || shrink != shrink) return std::nullopt;
    // Float arithmetic: its relative error (a few 1e-8) stays far inside
    // the slack.
    const float ratio = bm25_norm_of(fieldnorm_id, segment_average_fieldnorm) / static_cast<float>(term_freq);
    const float bound = (weight_ * kBoundSlackFactor) / (1.0f + shrink * ratio);
    const float cap = weight_ * kBoundSlackFactor;
    return bound < cap ? bound : cap;
  }
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  Score weight() const { return weight_; }
  Score average_fieldnorm() const { return average_fieldnorm_; }
  const std::array<float, 256>& norm_cache() const { return *norm_cache_; }
  // Shared by the copies; null only for a default-constructed weight.
  const Explanation* idf_explanation() const { return idf_explanation_.get(); }

 private:
  Bm25Weight() = default;
  static float bm25_norm_of(uint8_t id, float average) { return bm25_norm(id, average); }

  // Shared: every scorer of a search holds a copy of its weight.
  std::shared_ptr<const Explanation> idf_explanation_;
  std::shared_ptr<const std::array<float, 256>> norm_cache_;
  Score weight_ = 0.0f;
  Score average_fieldnorm_ = 0.0f;
};

// ln(1 + ((N - n) + 0.5) / (n + 0.5)) in f32, the difference in integers.
float bm25_idf(uint64_t doc_freq, uint64_t total_num_docs);
// The normaliser of field-norm id `id`: ((len × 0.75) / average + 0.25) × 1.2
// in f32, in that order.
float bm25_norm(uint8_t id, float average_fieldnorm);

}  // namespace quillon
