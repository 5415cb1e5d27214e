#include "engine/query/bm25.h"

#include <bit>
#include <cmath>
#include <limits>

#include "engine/common/panic.h"
#include "engine/fieldnorm/fieldnorm_table.h"

namespace quillon {
namespace {

// Relative slack added to computed bounds: covers the roundings of score()
// (three correctly rounded operations) and of the writer's choice of the
// best document, both far below it.
constexpr double kBoundSlack = 1e-5;

Score round_up_to_float(double value) {
  float f = static_cast<float>(value);
  if (static_cast<double>(f) < value) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace

float bm25_idf(uint64_t doc_freq, uint64_t total_num_docs) {
  const float x = static_cast<float>(total_num_docs - doc_freq) + 0.5f;
  return std::log(1.0f + x / (static_cast<float>(doc_freq) + 0.5f));
}

float bm25_norm(uint8_t id, float average_fieldnorm) {
  const float t = static_cast<float>(FIELD_NORMS_TABLE[id]);
  return ((t * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
}

Result<Bm25Weight> Bm25Weight::for_terms(const ScoringStatistics& statistics, std::span<const Term> terms) {
  if (terms.empty()) panic("Bm25 requires at least one term");
  const Field field = terms[0].field();
  for (const Term& term : terms) {
    if (term.field() != field) panic("All terms must belong to the same field.");
  }
  QUILLON_TRY_ASSIGN(const uint64_t total_num_tokens, statistics.total_num_tokens(field));
  QUILLON_TRY_ASSIGN(const uint64_t total_num_docs, statistics.total_num_docs());
  const float average = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  // The counts come from the index's files: a term in more documents than
  // the index holds is damage there, not a fault of this program.
  const auto more_than_all = [&](uint64_t n) {
    return QuillonError(DataCorruption::comment_only("a term counted in " + std::to_string(n) + " of " +
                                                     std::to_string(total_num_docs) + " documents"));
  };
  if (terms.size() == 1) {
    QUILLON_TRY_ASSIGN(const uint64_t n, statistics.doc_freq(terms[0]));
    if (total_num_docs < n) return more_than_all(n);
    return for_one_term(n, total_num_docs, average);
  }
  float idf_sum = 0.0f;
  for (const Term& term : terms) {
    QUILLON_TRY_ASSIGN(const uint64_t n, statistics.doc_freq(term));
    if (total_num_docs < n) return more_than_all(n);
    idf_sum += bm25_idf(n, total_num_docs);
  }
  return create(Explanation("idf", idf_sum), average);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_num_docs, Score average_fieldnorm) {
  if (total_num_docs < doc_freq) panic(std::to_string(total_num_docs) + " >= " + std::to_string(doc_freq));
  Explanation idf("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", bm25_idf(doc_freq, total_num_docs));
  idf.add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
  idf.add_const("N, total number of docs", static_cast<float>(total_num_docs));
  return create(std::move(idf), average_fieldnorm);
}

Bm25Weight Bm25Weight::create(Explanation idf_explanation, Score average_fieldnorm) {
  Bm25Weight w;
  w.weight_ = idf_explanation.value() * 2.2f;
  // Every term of a field, and every search of an unchanged index, has the
  // same average: the thread keeps the tables of its last few averages (a
  // weight without scores, of average 1, often comes between two searches).
  struct RecentTable {
    uint32_t average_bits = 0;
    std::shared_ptr<const std::array<float, 256>> table;
  };
  thread_local std::array<RecentTable, 4> recent;
  thread_local size_t next_slot = 0;
  const uint32_t bits = std::bit_cast<uint32_t>(average_fieldnorm);
  const RecentTable* found = nullptr;
  for (const RecentTable& entry : recent) {
    if (entry.table != nullptr && entry.average_bits == bits) found = &entry;
  }
  if (found == nullptr) {
    auto cache = std::make_shared<std::array<float, 256>>();
    for (size_t id = 0; id < 256; ++id) (*cache)[id] = bm25_norm(static_cast<uint8_t>(id), average_fieldnorm);
    RecentTable& slot = recent[next_slot];
    next_slot = (next_slot + 1) % recent.size();
    slot.table = std::move(cache);
    slot.average_bits = bits;
    found = &slot;
  }
  w.norm_cache_ = found->table;
  w.average_fieldnorm_ = average_fieldnorm;
  w.idf_explanation_ = std::make_shared<const Explanation>(std::move(idf_explanation));
  return w;
}

Bm25Weight Bm25Weight::boost_by(Score boost) const {
  Bm25Weight w = *this;
  w.weight_ = weight_ * boost;
  return w;
}

Score Bm25Weight::max_score() const { return weight_ > 0.0f ? weight_ : 0.0f; }

std::optional<Score> Bm25Weight::block_max_bound(uint8_t fieldnorm_id, uint32_t term_freq,
                                                 float segment_average_fieldnorm) const {
  if (!(weight_ > 0.0f)) return max_score();
  if (term_freq == 0) return std::nullopt;
  const double segment_average = segment_average_fieldnorm;
  const double search_average = average_fieldnorm_;
  if (!(segment_average > 0.0) || !std::isfinite(segment_average) || !(search_average > 0.0) ||
      !std::isfinite(search_average)) {
    return std::nullopt;
  }
  // The writer picked the block's document with the smallest ratio
  // r = norm_s(id) / tf under the segment's average s. Under this search's
  // average a, norm_a = 0.3 + (norm_s - 0.3) × s / a for every id, so
  // norm_a / tf >= min(1, s / a) × r for every document of the block, and
  // the score w / (1 + norm_a / tf) is at most w / (1 + min(1, s / a) × r).
  const double norm_s = bm25_norm(fieldnorm_id, segment_average_fieldnorm);
  if (!(norm_s >= 0.0) || !std::isfinite(norm_s)) return std::nullopt;
  const double ratio = norm_s / static_cast<double>(term_freq);
  const double shrink = std::min(1.0, segment_average / search_average);
  const double bound = static_cast<double>(weight_) / (1.0 + shrink * ratio);
  return std::min(round_up_to_float(bound * (1.0 + kBoundSlack)), max_score());
}

float Bm25Weight::block_bound_shrink(float segment_average_fieldnorm) const {
  const float s = segment_average_fieldnorm;
  const float a = average_fieldnorm_;
  // A positive finite average keeps every normaliser finite and positive.
  if (!(s > 0.0f) || !std::isfinite(s) || !(a > 0.0f) || !std::isfinite(a)) return std::nanf("");
  return std::min(1.0f, s / a);
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const float tf = static_cast<float>(term_freq);
  const float norm = (*norm_cache_)[fieldnorm_id];
  const float d = tf / (norm + tf);
  Explanation root("TermQuery, product of...", d * weight_);
  root.add_const("(K1+1)", 2.2f);
  if (idf_explanation_) root.add_detail(*idf_explanation_);
  Explanation tf_part("freq / (freq + k1 * (1 - b + b * dl / avgdl))", d);
  tf_part.add_const("freq, occurrences of term within document", tf);
  tf_part.add_const("k1, term saturation parameter", kBm25K1);
  tf_part.add_const("b, length normalization parameter", kBm25B);
  tf_part.add_const("dl, length of field", static_cast<float>(FIELD_NORMS_TABLE[fieldnorm_id]));
  tf_part.add_const("avgdl, average length of field", average_fieldnorm_);
  root.add_detail(std::move(tf_part));
  return root;
}

}  // namespace quillon
