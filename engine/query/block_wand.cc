#include "engine/query/block_wand.h"

#include <algorithm>

namespace quillon {
namespace {

struct Entry {
  TermScorer* scorer;
  Score max_score;
  DocId doc() const { return scorer->doc(); }
};

// A stable insertion sort by current document: the lists are short and
// mostly sorted already.
void sort_entries(std::vector<Entry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    const Entry entry = entries[i];
    const DocId doc = entry.doc();
    size_t j = i;
    while (j > 0 && entries[j - 1].doc() > doc) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = entry;
  }
}

// Moves the entry at `pos` towards the end past entries on smaller
// documents.
void restore_order(std::vector<Entry>& entries, size_t pos) {
  while (pos + 1 < entries.size() && entries[pos + 1].doc() < entries[pos].doc()) {
    std::swap(entries[pos], entries[pos + 1]);
    ++pos;
  }
}

void walk(const std::vector<std::unique_ptr<TermScorer>>& scorers, Score threshold, PruningCallback callback) {
  std::vector<Entry> entries;
  entries.reserve(scorers.size());
  // The maxima get the same relative slack as the block bounds, so that a
  // sum of scores added in one order never exceeds the sum of bounds added
  // in another.
  for (const std::unique_ptr<TermScorer>& scorer : scorers) {
    entries.push_back(Entry{scorer.get(), scorer->max_score() * Bm25Weight::kBoundSlackFactor});
  }
  sort_entries(entries);

  while (true) {
    // 1. The pivot: the first entry at which the sum of maxima beats the
    // threshold.
    Score sum = 0.0f;
    size_t before_pivot_len = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      sum += entries[i].max_score;
      if (sum > threshold) {
        before_pivot_len = i;
        break;
      }
    }
    if (before_pivot_len == entries.size()) return;
    const DocId pivot_doc = entries[before_pivot_len].doc();
    if (pivot_doc == TERMINATED) return;
    // 2. Every entry on the pivot document.
    size_t pivot_len = before_pivot_len + 1;
    while (pivot_len < entries.size() && entries[pivot_len].doc() == pivot_doc) ++pivot_len;

    // 3. The blocks' bound.
    Score block_bound = 0.0f;
    for (size_t i = 0; i < pivot_len; ++i) {
      entries[i].scorer->shallow_seek(pivot_doc);
      block_bound += entries[i].scorer->block_max_score();
    }

    // 4. The blocks cannot beat the threshold: move one scorer past them.
    if (block_bound <= threshold) {
      size_t moved = pivot_len - 1;
      for (size_t i = pivot_len; i-- > 0;) {
        if (entries[i].max_score > entries[moved].max_score) moved = i;
      }
      DocId target = TERMINATED;
      for (size_t i = 0; i < pivot_len; ++i) target = std::min(target, entries[i].scorer->last_doc_in_block());
      if (target != TERMINATED) target += 1;
      for (size_t i = pivot_len; i < entries.size(); ++i) target = std::min(target, entries[i].doc());
      entries[moved].scorer->seek(target);
      restore_order(entries, moved);
      continue;
    }

    // 5. Align the entries before the pivot on the pivot document.
    bool aligned = true;
    for (size_t i = before_pivot_len; i-- > 0;) {
      const DocId d = entries[i].scorer->seek(pivot_doc);
      if (d == pivot_doc) continue;
      if (d == TERMINATED) {
        entries[i] = entries.back();
        entries.pop_back();
      }
      restore_order(entries, i);
      aligned = false;
      break;
    }
    if (!aligned) continue;

    // 6. Score the pivot document.
    Score score = 0.0f;
    for (size_t i = 0; i < pivot_len; ++i) score += entries[i].scorer->score();
    if (score > threshold) threshold = callback(pivot_doc, score);

    // 7. Move past it.
    for (size_t i = 0; i < pivot_len; ++i) entries[i].scorer->advance();
    for (size_t i = 0; i < entries.size();) {
      if (entries[i].doc() == TERMINATED) {
        entries[i] = entries.back();
        entries.pop_back();
      } else {
        ++i;
      }
    }
    sort_entries(entries);
  }
}

}  // namespace

std::optional<QuillonError> block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, Score threshold,
                                       PruningCallback callback) {
  walk(scorers, threshold, callback);
  for (const std::unique_ptr<TermScorer>& scorer : scorers) {
    if (auto damage = scorer->damage()) return damage;
  }
  return std::nullopt;
}

}  // namespace quillon
