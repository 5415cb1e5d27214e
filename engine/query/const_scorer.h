// The constant-score building blocks: BitSetDocSet, ConstScorer, AllScorer,
// EmptyScorer, and the queries that match everything (AllQuery) and
// nothing (EmptyQuery).
//
// Component `query`. AllWeight and EmptyWeight never look at deletions
// except in count(): deleted documents are left to the collectors.
//
// Thread safety: queries and weights are immutable; doc sets belong to one
// thread.
#pragma once

#include <memory>

#include "engine/common/bitset.h"
#include "engine/query/weight.h"

namespace quillon {

// The documents of a BitSet, in increasing order.
class BitSetDocSet final : public DocSet {
 public:
  // Takes over the set and moves to its first document at once, so callers read doc() before the
  // first advance().
  explicit BitSetDocSet(BitSet docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // Size of the whole set; it does not shrink as the walk proceeds.
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.len()); }

 private:
  BitSet docs_;
  // Bits of the current word not yet returned. The bit of doc_ itself is already cleared.
  uint64_t cursor_word_ = 0;
  // Index of the word that cursor_word_ was copied from, or the number of words once a seek has
  // passed the capacity.
  uint32_t cursor_bucket_ = 0;
  // A set without words keeps this value, as the constructor then returns before advancing.
  DocId doc_ = TERMINATED;
};

// Any doc set, every document scoring the same.
template <class D>
class ConstScorer final : public Scorer {
 public:
  // The score replaces whatever the inner set would give; it is not multiplied with it.
  ConstScorer(D inner, Score score) : inner_(std::move(inner)), score_(score) {}

  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId target) override { return inner_.seek(target); }
  SeekExact seek_exact(DocId target) override { return inner_.seek_exact(target); }
  // Forwarded, like the counts below, so that an inner set with its own block or counting
  // shortcut, such as AllScorer, keeps it when wrapped.
  size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override { return inner_.fill_buffer(buffer); }
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  uint64_t cost() const override { return inner_.cost(); }
  uint32_t count(const AliveBitSet& alive) override { return inner_.count(alive); }
  uint32_t count_including_deleted() override { return inner_.count_including_deleted(); }
  // Passed on so that damage reported by the inner set stays visible through the wrapper.
  std::optional<QuillonError> damage() const override { return inner_.damage(); }
  Score score() override { return score_; }

 private:
  D inner_;
  Score score_;
};

// Every doc id of a segment, 0 to max_doc - 1, scoring 1.0.
class AllScorer final : public Scorer {
 public:
  // An empty segment has no document 0, so the scorer starts out ended.
  explicit AllScorer(uint32_t max_doc) : doc_(max_doc == 0 ? TERMINATED : 0), max_doc_(max_doc) {}

  // Relies on max_doc not exceeding TERMINATED: an ended scorer then fails the comparison and
  // stays ended.
  DocId advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : TERMINATED;
    return doc_;
  }
  // Jumps straight to the target, since every id below max_doc_ exists, and never moves back. With
  // ten documents, seek(4) gives 4, a following seek(2) stays on 4, and seek(10) ends the scorer.
  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    doc_ = target < max_doc_ ? target : TERMINATED;
    return doc_;
  }
  size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return max_doc_; }
  uint32_t count_including_deleted() override;
  Score score() override { return 1.0f; }

 private:
  DocId doc_;
  // One past the last id, so it is never returned as a document.
  uint32_t max_doc_;
};

// No document.
class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  // A miss carries the larger of the target and TERMINATED, so its value is never below what was
  // asked for.
  SeekExact seek_exact(DocId target) override {
    return SeekExact::miss(target > TERMINATED ? target : TERMINATED);
  }
  size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN>) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count(const AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  // Only fills in the interface, as there is no document to score.
  Score score() override { return 0.0f; }
};

// Holds no state: the range of ids comes from the reader passed to each call, so one weight serves
// all segments. A boost reaches only scorer(); the scored walks report 1.0 and explain() gives
// 1.0.
class AllWeight final : public Weight {
 public:
  // Boost exactly 1.0: a plain AllScorer; otherwise a ConstScorer over it
  // scoring the boost.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<void> for_each(const SegmentReader& reader, ScoreCallback callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader, BlockCallback callback) const override;
  Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                PruningCallback callback) const override;
};

// The scored walks succeed without calling back. for_each_no_score() is not overridden, so it
// takes the inherited path, where the callback can still see one empty batch.
class EmptyWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<uint32_t> count(const SegmentReader&) const override { return 0u; }
  Result<void> for_each(const SegmentReader&, ScoreCallback) const override { return {}; }
  Result<void> for_each_pruning(Score, const SegmentReader&, PruningCallback) const override { return {}; }
};

// Has no fields, so a clone is simply a new object. The scoring mode is ignored because a constant
// score needs no statistics from the searcher.
class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug_string() const override { return "AllQuery"; }
  Result<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
    return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
  }
};

// Answers count() and explain() itself, without building a weight or visiting segments.
class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string debug_string() const override { return "EmptyQuery"; }
  Result<std::unique_ptr<Weight>> weight(const ScoringMode&) const override {
    return std::unique_ptr<Weight>(std::make_unique<EmptyWeight>());
  }
  // Fails even for a valid address, since no document matches; an invalid address fails its own
  // check first.
  Result<Explanation> explain(const SearcherView& searcher, DocAddress address) const override;
  Result<uint64_t> count(const SearcherView&) const override { return uint64_t{0}; }
};

}  // namespace quillon
