/*
 * Turns lists of clause scorers into scorers that walk matching documents in increasing order. A
 * union starts as either a list of term scorers or one boxed scorer; include_all_docs accepts that
 * form and into_boxed_scorer closes it, both with the CombinerKind meant for the list. The make_
 * functions map the run-time kind, or the form of the excluded side, to template instances. The
 * scorers defined here own their inputs, expect them to stand on their first document already, and
 * pass on their damage so that a stream cut short is not taken for a complete one.
 */
#include "engine/query/combinators.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/common/panic.h"
#include "engine/query/buffered_union.h"
#include "engine/query/const_scorer.h"

namespace quillon {

// ---- unions ----

uint32_t union_size_estimate(const std::vector<uint32_t>& sizes, uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  double p = 1.0;
  // p is the estimated share of documents in no set, with each set counted at 0.8 of its size:
  // {500, 500} over 1000 gives 0.6 * 0.6 = 0.36, so 640.
  for (uint32_t s : sizes) p = p * (1.0 - (static_cast<double>(s) / num_docs) * 0.8);
  // A size above num_docs can make a factor negative, so the estimate is capped at num_docs here
  // and at 0 below, before the cast.
  const double estimate = std::min(std::round((1.0 - p) * num_docs), static_cast<double>(num_docs));
  return static_cast<uint32_t>(std::clamp(estimate, 0.0, 4294967295.0));
}

std::unique_ptr<Scorer> make_buffered_union(std::vector<std::unique_ptr<Scorer>> members, CombinerKind kind,
                                            uint32_t num_docs) {
  if (kind == CombinerKind::kSum) {
    return std::make_unique<BufferedUnion<std::unique_ptr<Scorer>, SumCombiner>>(std::move(members), num_docs);
  }
  return std::make_unique<BufferedUnion<std::unique_ptr<Scorer>, DoNothingCombiner>>(std::move(members), num_docs);
}

std::unique_ptr<Scorer> make_term_union(std::vector<std::unique_ptr<TermScorer>> members, CombinerKind kind,
                                        uint32_t num_docs) {
  if (kind == CombinerKind::kSum) {
    return std::make_unique<BufferedUnion<std::unique_ptr<TermScorer>, SumCombiner>>(std::move(members), num_docs);
  }
  return std::make_unique<BufferedUnion<std::unique_ptr<TermScorer>, DoNothingCombiner>>(std::move(members), num_docs);
}

CombinedScorer union_scorers(std::vector<std::unique_ptr<Scorer>> scorers, CombinerKind kind, uint32_t num_docs) {
  QUILLON_ASSERT(!scorers.empty());
  CombinedScorer result;
  // A lone scorer stays boxed even if it is a term scorer, so is_term_scorers() is false for it
  // and kind has no effect on its scores.
  if (scorers.size() == 1) {
    result.boxed = std::move(scorers[0]);
    return result;
  }
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                     [](const auto& s) { return dynamic_cast<TermScorer*>(s.get()) != nullptr; });
  if (!all_terms) {
    result.boxed = make_buffered_union(std::move(scorers), kind, num_docs);
    return result;
  }
  std::vector<std::unique_ptr<TermScorer>> terms;
  bool all_read_freqs = true;
  for (std::unique_ptr<Scorer>& scorer : scorers) {
    terms.emplace_back(static_cast<TermScorer*>(scorer.release()));
    all_read_freqs = all_read_freqs && terms.back()->reads_term_freqs();
  }
  // boxed stays null in the first branch, which is what marks the result as a term list. One term
  // that does not read frequencies is enough to box them all.
  if (all_read_freqs) {
    result.term_scorers = std::move(terms);
  } else {
    result.boxed = make_term_union(std::move(terms), kind, num_docs);
  }
  return result;
}

std::unique_ptr<Scorer> into_boxed_scorer(CombinedScorer combined, CombinerKind kind, uint32_t num_docs) {
  if (!combined.is_term_scorers()) return std::move(combined.boxed);
  return make_term_union(std::move(combined.term_scorers), kind, num_docs);
}

CombinedScorer include_all_docs(CombinedScorer optional, uint32_t removed_all, uint32_t max_doc, uint32_t num_docs,
                                bool scoring_enabled, CombinerKind kind) {
  if (removed_all == 0) return optional;
  CombinedScorer result;
  // Every document matches whatever optional holds, so without scores it is dropped unread.
  if (!scoring_enabled) {
    result.boxed = std::make_unique<AllScorer>(max_doc);
    return result;
  }
  std::vector<std::unique_ptr<Scorer>> members;
  members.push_back(into_boxed_scorer(std::move(optional), kind, num_docs));
  members.push_back(std::make_unique<AllScorer>(max_doc));
  result.boxed = make_buffered_union(std::move(members), kind, num_docs);
  return result;
}

// ---- Exclusion ----

namespace {

// E: the excluded form; `excludes(d)` probes it.
template <class E>
class Exclusion final : public Scorer {
 public:
  // Skips leading excluded documents, so that doc() and score() can pass straight through to
  // included_. With {1, 2, 3, 5} minus {1} it starts on 2.
  Exclusion(std::unique_ptr<Scorer> included, E excluded)
      : included_(std::move(included)), excluded_(std::move(excluded)) {
    for (DocId d = included_->doc(); d != TERMINATED && excludes(d); d = included_->advance()) {
    }
  }

  DocId advance() override {
    while (true) {
      const DocId d = included_->advance();
      if (d == TERMINATED || !excludes(d)) return d;
    }
  }
  DocId seek(DocId target) override {
    const DocId d = included_->seek(target);
    if (d == TERMINATED || !excludes(d)) return d;
    // The landing is excluded: {1, 2, 3, 5} minus {2, 3} sought to 2 lands on 2, and advance()
    // then passes 3 and returns 5.
    return advance();
  }
  SeekExact seek_exact(DocId target) override {
    if (target > kMaxSeekTarget) return SeekExact::miss(target);
    // A full seek, not a probe of included_, so that even a miss leaves this scorer on a document
    // it really holds or on TERMINATED.
    if (doc() < target) seek(target);
    return doc() == target ? SeekExact::hit(target) : SeekExact::miss(doc());
  }
  DocId doc() const override { return included_->doc(); }
  uint32_t size_hint() const override { return included_->size_hint(); }
  uint64_t cost() const override { return included_->size_hint(); }
  Score score() override { return included_->score(); }
  // The excluded side counts too: one that ended early would let through documents it should have
  // removed.
  std::optional<QuillonError> damage() const override {
    if (auto damage = included_->damage()) return damage;
    if constexpr (std::is_same_v<E, std::vector<std::unique_ptr<Scorer>>>) {
      for (const std::unique_ptr<Scorer>& excluded : excluded_) {
        if (auto damage = excluded->damage()) return damage;
      }
      return std::nullopt;
    } else {
      return excluded_->damage();
    }
  }

 private:
  // Stops at the first hit, so later excluded scorers may lag behind d. They catch up on a later
  // probe, because included_ moves forward and d does not decrease.
  bool excludes(DocId d) {
    if constexpr (std::is_same_v<E, std::vector<std::unique_ptr<Scorer>>>) {
      for (const std::unique_ptr<Scorer>& excluded : excluded_) {
        if (excluded->seek_exact(d).found) return true;
      }
      return false;
    } else {
      return excluded_->seek_exact(d).found;
    }
  }

  std::unique_ptr<Scorer> included_;
  E excluded_;
};

// Position and document set come from required_ alone; optional_ is brought along lazily when
// score() asks, so unscored documents cost it nothing.
template <class C>
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    // Without the reset, score() would answer with the previous document's value.
    cache_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cache_.reset();
    return required_->seek(target);
  }
  SeekExact seek_exact(DocId target) override {
    cache_.reset();
    return required_->seek_exact(target);
  }
  DocId doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  uint64_t cost() const override { return required_->cost(); }
  Score score() override {
    if (cache_) return *cache_;
    const DocId d = required_->doc();
    C combiner;
    combiner.update(required_->score());
    // An optional scorer already past d cannot match and must not be sought backwards. With
    // required {1, 4} and optional {4, 9}, document 1 leaves it on 4, and document 4 adds its
    // score.
    if (optional_->doc() <= d && optional_->seek(d) == d) combiner.update(optional_->score());
    cache_ = combiner.score();
    return *cache_;
  }
  std::optional<QuillonError> damage() const override {
    if (auto damage = required_->damage()) return damage;
    return optional_->damage();
  }

 private:
  std::optional<Score> cache_;
  std::unique_ptr<Scorer> required_;
  std::unique_ptr<Scorer> optional_;
};

// Merges the members through a heap of their current documents. When a match is returned, the
// members still in the heap already stand past it, so its score has to be kept in current_score_.
template <class C>
class MinimumMatchUnion final : public Scorer {
 public:
  MinimumMatchUnion(std::vector<std::unique_ptr<Scorer>> members, size_t minimum) : minimum_(minimum) {
    const size_t count = members.size();
    for (std::unique_ptr<Scorer>& member : members) {
      const DocId d = member->doc();
      heap_.push_back(Entry{std::move(member), d});
    }
    std::make_heap(heap_.begin(), heap_.end(), Later());
    if (count >= minimum_) advance();
  }

  // Counts the members on the smallest document until a different one surfaces. For {1, 2, 3}, {2,
  // 3}, {3, 4} and minimum 2, document 1 gets one match and is dropped; 2 gets two and is returned
  // once 3 surfaces.
  DocId advance() override {
    size_t matches = 0;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      // pop_heap moved the smallest entry to the back, outside the heap, where its document can
      // change until push_heap takes it in again.
      Entry& entry = heap_.back();
      if (entry.doc == TERMINATED) {
        // An end caused by damage must outlive the member.
        if (!damage_) damage_ = entry.member->damage();
        heap_.pop_back();
        continue;
      }
      if (entry.doc != current_doc_) {
        if (matches >= minimum_) {
          // This entry opens the next document; it goes back uncounted for the following call.
          std::push_heap(heap_.begin(), heap_.end(), Later());
          current_score_ = combiner_.score();
          return current_doc_;
        }
        current_doc_ = entry.doc;
        matches = 0;
        combiner_.clear();
      }
      ++matches;
      // Scored before the move, since a member's score belongs to the document it stands on.
      combiner_.update(entry.member->score());
      entry.doc = entry.member->advance();
      std::push_heap(heap_.begin(), heap_.end(), Later());
    }
    // The heap ran empty with the last document still pending; it is returned if it has enough
    // matches.
    if (matches < minimum_) current_doc_ = TERMINATED;
    current_score_ = combiner_.score();
    return current_doc_;
  }
  DocId seek(DocId target) override {
    while (current_doc_ < target) advance();
    return current_doc_;
  }
  SeekExact seek_exact(DocId target) override {
    if (target > kMaxSeekTarget) return SeekExact::miss(target);
    const DocId d = seek(target);
    return d == target ? SeekExact::hit(d) : SeekExact::miss(d);
  }
  DocId doc() const override { return current_doc_; }
  // An estimate, not a bound: {1, 2}, {2, 3} and {1, 3} with minimum 2 match three documents,
  // though the largest member has two.
  uint32_t size_hint() const override {
    uint32_t largest = 0;
    for (const Entry& entry : heap_) largest = std::max(largest, entry.member->size_hint());
    return largest;
  }
  uint64_t cost() const override {
    uint64_t largest = 0;
    for (const Entry& entry : heap_) largest = std::max(largest, entry.member->cost());
    return largest;
  }
  Score score() override { return current_score_; }
  std::optional<QuillonError> damage() const override {
    if (damage_) return damage_;
    for (const Entry& entry : heap_) {
      if (auto damage = entry.member->damage()) return damage;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::unique_ptr<Scorer> member;
    DocId doc;
  };
  // A min-heap on the recorded document.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.doc > b.doc; }
  };

  std::vector<Entry> heap_;
  size_t minimum_;
  C combiner_;
  DocId current_doc_ = TERMINATED;
  Score current_score_ = 0.0f;
  std::optional<QuillonError> damage_;
};

}  // namespace

std::unique_ptr<Scorer> make_exclusion(std::unique_ptr<Scorer> included, std::vector<std::unique_ptr<Scorer>> excluded) {
  QUILLON_ASSERT(!excluded.empty());
  if (excluded.size() > 1) {
    return std::make_unique<Exclusion<std::vector<std::unique_ptr<Scorer>>>>(std::move(included), std::move(excluded));
  }
  // One excluded term scorer keeps its concrete type, so excludes() probes it directly instead of
  // looping over a list.
  if (dynamic_cast<TermScorer*>(excluded[0].get())) {
    std::unique_ptr<TermScorer> term(static_cast<TermScorer*>(excluded[0].release()));
    return std::make_unique<Exclusion<std::unique_ptr<TermScorer>>>(std::move(included), std::move(term));
  }
  return std::make_unique<Exclusion<std::unique_ptr<Scorer>>>(std::move(included), std::move(excluded[0]));
}

std::unique_ptr<Scorer> make_required_optional(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional,
                                               CombinerKind kind) {
  if (kind == CombinerKind::kSum) {
    return std::make_unique<RequiredOptionalScorer<SumCombiner>>(std::move(required), std::move(optional));
  }
  return std::make_unique<RequiredOptionalScorer<DoNothingCombiner>>(std::move(required), std::move(optional));
}

std::unique_ptr<Scorer> make_minimum_match_union(std::vector<std::unique_ptr<Scorer>> members, size_t minimum,
                                                 CombinerKind kind) {
  if (members.size() == 1) return std::move(members[0]);
  if (kind == CombinerKind::kSum) return std::make_unique<MinimumMatchUnion<SumCombiner>>(std::move(members), minimum);
  return std::make_unique<MinimumMatchUnion<DoNothingCombiner>>(std::move(members), minimum);
}

}  // namespace quillon
