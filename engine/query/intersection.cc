/*
 * Walks several document sets in step and yields the documents they share. make_intersection()
 * sorts the members by cost, moves them to their first common document with align_members() and
 * only then wraps them, since the scorer itself assumes it starts on a match. From there advance()
 * lets the lead propose candidates and the others confirm or push them forward, while seek() runs
 * the full alignment again. A pair of term scorers in front gets its own instantiation, which
 * for_each_term_intersection() recognises by its dynamic type.
 */
#include "engine/query/intersection.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "engine/common/panic.h"
#include "engine/query/const_scorer.h"
#include "engine/query/term_query.h"

namespace quillon {
namespace {

// M: std::unique_ptr<TermScorer> or std::unique_ptr<Scorer>.
template <class M>
class Intersection final : public Scorer {
 public:
  // Moves no member, so all of them must already stand on the same document; doc() and score() are
  // valid at once because of that.
  Intersection(M lead, M second, std::vector<std::unique_ptr<Scorer>> others, uint32_t num_docs)
      : lead_(std::move(lead)), second_(std::move(second)), others_(std::move(others)), num_docs_(num_docs) {}

  // With lead {3, 7, 12} and second {3, 9, 12}, standing on 3: the lead seeks 4 and lands on 7,
  // the second misses 7 and answers 9, the lead seeks 9 and lands on 12, and both agree.
  DocId advance() override {
    DocId candidate = lead_->doc() + 1;
    // Seeking to the end, and not just returning TERMINATED, leaves the lead there, so doc()
    // reports it too.
    if (candidate >= TERMINATED) return lead_->seek(TERMINATED);
    while (true) {
      const DocId doc = lead_->seek(candidate);
      SeekExact miss = second_->seek_exact(doc);
      if (miss.found) {
        for (const std::unique_ptr<Scorer>& other : others_) {
          miss = other->seek_exact(doc);
          if (!miss.found) break;
        }
      }
      if (miss.found) return doc;
      // The answer of a miss is a lower bound, not necessarily a document of that member: a scorer
      // may answer target + 1. It must lie beyond the candidate, or this loop would not progress.
      candidate = miss.doc;
      if (candidate >= TERMINATED) return lead_->seek(TERMINATED);
    }
  }

  DocId seek(DocId target) override {
    // Only the lead goes to the target here; align_members() starts from the largest current
    // document and so draws the others along.
    lead_->seek(target);
    std::vector<DocSet*> members{lead_.get(), second_.get()};
    for (const std::unique_ptr<Scorer>& other : others_) members.push_back(other.get());
    return align_members(members);
  }

  // Stops at the first member that misses and leaves the rest where they were. After a miss the
  // members may stand on different documents and doc() may name one outside the intersection.
  SeekExact seek_exact(DocId target) override {
    if (target > kMaxSeekTarget) return SeekExact::miss(target);
    SeekExact answer = lead_->seek_exact(target);
    if (!answer.found) return answer;
    answer = second_->seek_exact(target);
    if (!answer.found) return answer;
    for (const std::unique_ptr<Scorer>& other : others_) {
      answer = other->seek_exact(target);
      if (!answer.found) return answer;
    }
    return SeekExact::hit(target);
  }

  DocId doc() const override { return lead_->doc(); }
  uint32_t size_hint() const override {
    std::vector<uint32_t> sizes{lead_->size_hint(), second_->size_hint()};
    for (const std::unique_ptr<Scorer>& other : others_) sizes.push_back(other->size_hint());
    return intersection_size_estimate(sizes, num_docs_);
  }
  // The lead is the cheapest member and sets how many candidates are tried.
  uint64_t cost() const override { return lead_->cost(); }
  Score score() override {
    Score others = 0.0f;
    for (const std::unique_ptr<Scorer>& other : others_) others += other->score();
    // Float addition depends on grouping, so summing in another order could change the last bits
    // of a score.
    return (lead_->score() + second_->score()) + others;
  }

  std::optional<QuillonError> damage() const override {
    if (auto damage = lead_->damage()) return damage;
    if (auto damage = second_->damage()) return damage;
    for (const std::unique_ptr<Scorer>& other : others_) {
      if (auto damage = other->damage()) return damage;
    }
    return std::nullopt;
  }

  // The default loop, its calls bound to this final class.
  void for_each(FnRef<void(DocId, Score)> callback) {
    for (DocId d = doc(); d != TERMINATED; d = advance()) callback(d, score());
  }

 private:
  M lead_;
  M second_;
  std::vector<std::unique_ptr<Scorer>> others_;
  uint32_t num_docs_;
};

using TermIntersection = Intersection<std::unique_ptr<TermScorer>>;

// Transfers ownership and leaves the argument null. The caller must have checked the exact type,
// as the cast does not.
std::unique_ptr<TermScorer> take_term_scorer(std::unique_ptr<Scorer>& scorer) {
  return std::unique_ptr<TermScorer>(static_cast<TermScorer*>(scorer.release()));
}

}  // namespace

// Treats the sets as nearly independent, with a correction of 1.2, 1.1 and then 1.0 for the
// second, third and later sets. Sizes 100 and 50 over 1000 documents give 100 * (0.05 * 1.2) = 6.
// The cap at the smallest set matters for dense sets: two of 1000 over 1000 documents would
// otherwise give 1200.
uint32_t intersection_size_estimate(const std::vector<uint32_t>& sizes, uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  double estimate = sizes[0];
  uint32_t smallest = sizes[0];
  double factor = 1.3;
  for (size_t i = 1; i < sizes.size(); ++i) {
    factor = std::max(factor - 0.1, 1.0);
    smallest = std::min(smallest, sizes[i]);
    estimate = estimate * ((static_cast<double>(sizes[i]) / num_docs) * factor);
  }
  const double rounded = std::min(std::round(estimate), static_cast<double>(smallest));
  return static_cast<uint32_t>(std::clamp(rounded, 0.0, 4294967295.0));
}

DocId align_members(std::span<DocSet* const> members) {
  QUILLON_ASSERT(!members.empty());
  DocId candidate = 0;
  for (DocSet* member : members) candidate = std::max(candidate, member->doc());
  while (true) {
    bool restarted = false;
    for (DocSet* member : members) {
      const DocId d = member->seek(candidate);
      if (d > candidate) {
        candidate = d;
        restarted = true;
        // Members earlier in the list stand at the old candidate, so the pass starts over. The
        // candidate grows with each restart, and an exhausted member raises it to TERMINATED,
        // which ends the search.
        break;
      }
    }
    if (!restarted) return candidate;
  }
}

std::unique_ptr<Scorer> make_intersection(std::vector<std::unique_ptr<Scorer>> members, uint32_t num_docs) {
  if (members.empty()) return std::make_unique<EmptyScorer>();
  if (members.size() == 1) return std::move(members[0]);
  // The sort puts the cheapest member in the lead; being stable, it keeps the caller's order among
  // equal costs, and with it the order in which scores are added.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a->cost() < b->cost(); });
  // A list on the stack for the usual few members.
  DocSet* few[8];
  std::vector<DocSet*> many;
  if (members.size() > std::size(few)) many.resize(members.size());
  const std::span<DocSet*> view = many.empty() ? std::span<DocSet*>(few, members.size()) : std::span<DocSet*>(many);
  for (size_t i = 0; i < members.size(); ++i) view[i] = members[i].get();
  if (align_members(view) == TERMINATED) return std::make_unique<EmptyScorer>();
  std::unique_ptr<Scorer> lead = std::move(members[0]);
  std::unique_ptr<Scorer> second = std::move(members[1]);
  std::vector<std::unique_ptr<Scorer>> others;
  for (size_t i = 2; i < members.size(); ++i) others.push_back(std::move(members[i]));
  // TermScorer is final: its exact type is enough.
  if (typeid(*lead) == typeid(TermScorer) && typeid(*second) == typeid(TermScorer)) {
    return std::make_unique<TermIntersection>(take_term_scorer(lead), take_term_scorer(second), std::move(others),
                                              num_docs);
  }
  return std::make_unique<Intersection<std::unique_ptr<Scorer>>>(std::move(lead), std::move(second), std::move(others),
                                                                 num_docs);
}

bool for_each_term_intersection(Scorer& scorer, FnRef<void(DocId, Score)> callback) {
  // The class is final: its exact type is enough.
  if (typeid(scorer) != typeid(TermIntersection)) return false;
  static_cast<TermIntersection&>(scorer).for_each(callback);
  return true;
}

}  // namespace quillon
