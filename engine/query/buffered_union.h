// BufferedUnion: the documents at least one member contains, each once, in
// increasing order, scored by a score combiner.
//
// Component `query`. Instead of a priority queue the union works in windows
// of 4,096 consecutive doc ids: a refill drains every member up to the end
// of the window into a 64-word bit set and one combiner per document, and
// the union then walks the bits. Term-scorer members are held by their
// concrete type, so a refill reads their postings without dynamic dispatch.
//
// Thread safety: belongs to the thread that collects its segment.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/query/doc_set.h"
#include "engine/query/score_combiner.h"

namespace quillon {

class TermScorer;

inline constexpr uint32_t UNION_WINDOW_LEN = 4096;

// The estimated size of a union of sets of `sizes` over `num_docs` alive
// documents.
uint32_t union_size_estimate(const std::vector<uint32_t>& sizes, uint32_t num_docs);

// M: std::unique_ptr<TermScorer> or std::unique_ptr<Scorer>; C: a combiner.
template <class M, class C>
class BufferedUnion final : public Scorer {
 public:
  BufferedUnion(std::vector<M> members, uint32_t num_docs) : num_docs_(num_docs) {
    for (M& member : members) {
      if (member->doc() != TERMINATED) {
        members_.push_back(std::move(member));
      } else {
        note_damage(*member);
      }
    }
    bits_.fill(0);
    if constexpr (C::kHasState) combiners_.resize(UNION_WINDOW_LEN);
    if (refill()) {
      advance();
    } else {
      current_doc_ = TERMINATED;
    }
  }

  DocId advance() override {
    if (pop()) return current_doc_;
    if (!refill()) {
      current_doc_ = TERMINATED;
      return current_doc_;
    }
    pop();
    return current_doc_;
  }

  DocId seek(DocId target) override {
    if (current_doc_ >= target) return current_doc_;
    const uint32_t gap = target - window_start_;
    if (gap < UNION_WINDOW_LEN) {
      const size_t new_cursor = gap / 64;
      for (size_t w = cursor_; w < new_cursor; ++w) {
        bits_[w] = 0;
        if constexpr (C::kHasState) {
          for (size_t i = 64 * w; i < 64 * w + 64; ++i) combiners_[i].clear();
        }
      }
      if (new_cursor > cursor_) cursor_ = new_cursor;
      DocId d;
      do {
        d = advance();
      } while (d < target);
      return d;
    }
    bits_.fill(0);
    if constexpr (C::kHasState) {
      for (C& combiner : combiners_) combiner.clear();
    }
    // Every member is sought, also one that already stands at or past the
    // target: after a seek_exact miss a member may stand on a document it
    // does not hold (a phrase whose terms are not all there), or on
    // TERMINATED, and only its own seek repairs that. A member sought to
    // a target at or below its document does not move otherwise.
    for (size_t i = 0; i < members_.size();) {
      if (members_[i]->seek(target) == TERMINATED) {
        remove_member(i);
      } else {
        ++i;
      }
    }
    if (!refill()) {
      current_doc_ = TERMINATED;
      return current_doc_;
    }
    return advance();
  }

  SeekExact seek_exact(DocId target) override {
    if (target > kMaxSeekTarget) return SeekExact::miss(TERMINATED);
    if (target - window_start_ < UNION_WINDOW_LEN) {
      const DocId d = seek(target);
      return d == target ? SeekExact::hit(d) : SeekExact::miss(d);
    }
    DocId landing = TERMINATED;
    for (M& member : members_) {
      const SeekExact answer = member->seek_exact(target);
      if (answer.found) {
        seek(target);
        return SeekExact::hit(target);
      }
      landing = std::min(landing, answer.doc);
    }
    return SeekExact::miss(landing);
  }

  size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override {
    if (current_doc_ == TERMINATED) return 0;
    buffer[0] = current_doc_;
    size_t n = 1;
    while (true) {
      for (; cursor_ < 64; ++cursor_) {
        uint64_t word = bits_[cursor_];
        while (word != 0) {
          const DocId d = window_start_ + 64 * static_cast<uint32_t>(cursor_) + std::countr_zero(word);
          word &= word - 1;
          if (n == DOC_BUFFER_LEN) {
            bits_[cursor_] = word;
            current_doc_ = d;
            return n;
          }
          buffer[n++] = d;
        }
        bits_[cursor_] = 0;
      }
      if (!refill()) {
        current_doc_ = TERMINATED;
        return n;
      }
    }
  }

  DocId doc() const override { return current_doc_; }
  uint32_t size_hint() const override {
    std::vector<uint32_t> sizes;
    for (const M& member : members_) sizes.push_back(member->size_hint());
    return union_size_estimate(sizes, num_docs_);
  }
  uint64_t cost() const override {
    uint64_t total = 0;
    for (const M& member : members_) total += member->cost();
    return total;
  }
  uint32_t count_including_deleted() override {
    if (current_doc_ == TERMINATED) return 0;
    uint32_t count = 1;
    for (size_t w = cursor_; w < 64; ++w) count += std::popcount(bits_[w]);
    while (true) {
      bits_.fill(0);
      if (!refill()) break;
      for (uint64_t word : bits_) count += std::popcount(word);
    }
    cursor_ = 64;
    current_doc_ = TERMINATED;
    return count;
  }
  Score score() override { return current_score_; }
  std::optional<QuillonError> damage() const override {
    if (damage_) return damage_;
    for (const M& member : members_) {
      if (auto damage = member->damage()) return damage;
    }
    return std::nullopt;
  }

 private:
  // A member leaves the union once it ended; an end caused by damage must
  // still be told.
  void note_damage(const Scorer& member) {
    if (!damage_) damage_ = member.damage();
  }
  void remove_member(size_t i) {
    note_damage(*members_[i]);
    members_[i] = std::move(members_.back());
    members_.pop_back();
  }

  bool refill() {
    if (members_.empty()) return false;
    DocId start = TERMINATED;
    for (const M& member : members_) start = std::min(start, member->doc());
    // A window is never opened at TERMINATED: its members would be scored
    // past their last document.
    if (start == TERMINATED) {
      for (const M& member : members_) note_damage(*member);
      members_.clear();
      return false;
    }
    window_start_ = start;
    cursor_ = 0;
    current_doc_ = start;
    const DocId end = start + UNION_WINDOW_LEN;
    for (size_t i = 0; i < members_.size();) {
      M& member = members_[i];
      DocId d = member->doc();
      bool removed = false;
      while (d < end) {
        const uint32_t delta = d - start;
        bits_[delta / 64] |= uint64_t{1} << (delta % 64);
        if constexpr (C::kHasState) combiners_[delta].update(member->score());
        d = member->advance();
        if (d == TERMINATED) {
          remove_member(i);
          removed = true;
          break;
        }
      }
      if (!removed) ++i;
    }
    return true;
  }

  bool pop() {
    while (cursor_ < 64) {
      uint64_t& word = bits_[cursor_];
      if (word != 0) {
        const uint32_t bit = std::countr_zero(word);
        word &= word - 1;
        const uint32_t delta = 64 * static_cast<uint32_t>(cursor_) + bit;
        current_doc_ = window_start_ + delta;
        if constexpr (C::kHasState) {
          current_score_ = combiners_[delta].score();
          combiners_[delta].clear();
        } else {
          current_score_ = C().score();
        }
        return true;
      }
      ++cursor_;
    }
    return false;
  }

  std::vector<M> members_;
  std::array<uint64_t, 64> bits_;
  std::vector<C> combiners_;
  size_t cursor_ = 64;
  DocId window_start_ = 0;
  DocId current_doc_ = 0;
  Score current_score_ = 0.0f;
  uint32_t num_docs_;
  std::optional<QuillonError> damage_;
};

// A union of boxed scorers, or of term scorers, with a combiner of `kind`.
std::unique_ptr<Scorer> make_buffered_union(std::vector<std::unique_ptr<Scorer>> members, CombinerKind kind,
                                            uint32_t num_docs);
std::unique_ptr<Scorer> make_term_union(std::vector<std::unique_ptr<TermScorer>> members, CombinerKind kind,
                                        uint32_t num_docs);

}  // namespace quillon
