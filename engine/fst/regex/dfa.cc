/*
 * Builds a byte DFA from an instruction program by subset construction. A state is the ordered
 * list of Range and Match instructions reachable without reading a byte; add computes that closure
 * and cached_state gives equal lists one number. build starts from instruction 0 and runs the
 * states it finds over all 256 byte values, until no new state turns up or the limit is passed.
 * The sparse sets and the work stack are reused between steps, so each is cleared before its next
 * use.
 */
#include "engine/fst/regex/dfa.h"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "engine/fst/regex/sparse.h"

namespace quillon {
namespace {

struct VecHash {
  size_t operator()(const std::vector<uint32_t>& v) const noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    // Multiplying after each XOR makes the order count, as lists that differ only in order are
    // different keys.
    for (uint32_t x : v) h = (h ^ x) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};

class Builder {
 public:
  explicit Builder(std::vector<FstRegexInst> insts)
      : insts_(std::move(insts)), cur_(insts_.size()), next_(insts_.size()) {}

  std::optional<std::pair<std::vector<FstRegexInst>, std::vector<FstRegexDfa::State>>> build() {
    cur_.clear();
    add(cur_, 0);
    // The first state made gets number 0, which FstRegex::start relies on.
    const uint32_t start = cached_state(cur_);
    std::vector<uint32_t> stack;
    std::vector<bool> seen;
    if (start != FstRegexDfa::kNoState) {
      stack.push_back(start);
      seen.resize(1, true);
    }
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      for (int b = 0; b < 256; ++b) {
        const uint32_t ns = run_state(s, static_cast<uint8_t>(b));
        if (ns != FstRegexDfa::kNoState) {
          if (ns >= seen.size()) seen.resize(ns + 1, false);
          if (!seen[ns]) {
            seen[ns] = true;
            stack.push_back(ns);
          }
        }
        // Exactly kStateLimit states are allowed; one more ends the build.
        if (states_.size() > FstRegexDfa::kStateLimit) return std::nullopt;
      }
    }
    return std::make_pair(std::move(insts_), std::move(states_));
  }

 private:
  // The closure of `ip`: Jumps are followed, Splits add x first, then y.
  void add(regex::SparseSet& set, uint32_t ip) {
    work_stack_.clear();
    work_stack_.push_back(ip);
    while (!work_stack_.empty()) {
      const uint32_t at = work_stack_.back();
      work_stack_.pop_back();
      // This check also ends cycles, as a loop over an expression that can match empty leads back
      // to its own Split.
      if (set.contains(at)) continue;
      set.insert(at);
      const FstRegexInst& inst = insts_[at];
      if (inst.kind == FstRegexInst::Kind::kJump) {
        work_stack_.push_back(inst.a);
      } else if (inst.kind == FstRegexInst::Kind::kSplit) {
        // The stack is last in, first out, so y is pushed before x to have x followed first.
        work_stack_.push_back(inst.b);
        work_stack_.push_back(inst.a);
      }
    }
  }

  uint32_t run_state(uint32_t s, uint8_t byte) {
    next_.clear();
    // states_ may grow below; copy the list first.
    key_ = states_[s].insts;
    for (uint32_t ip : key_) {
      const FstRegexInst& inst = insts_[ip];
      // Needs a program that ends in Match, so that ip + 1 exists after the last Range.
      if (inst.kind == FstRegexInst::Kind::kRange && inst.a <= byte && byte <= inst.b) add(next_, ip + 1);
    }
    const uint32_t ns = cached_state(next_);
    states_[s].next[byte] = ns;
    return ns;
  }

  uint32_t cached_state(const regex::SparseSet& set) {
    std::vector<uint32_t> insts;
    bool is_match = false;
    for (size_t i = 0; i < set.len(); ++i) {
      const uint32_t ip = set.get(i);
      const FstRegexInst& inst = insts_[ip];
      // Jumps and Splits are left out: what they lead to is already in the set, and dropping them
      // lets more lists coincide.
      if (inst.kind == FstRegexInst::Kind::kRange) {
        insts.push_back(ip);
      } else if (inst.kind == FstRegexInst::Kind::kMatch) {
        is_match = true;
        insts.push_back(ip);
      }
    }
    // With no Range and no Match left, no further input can match, so this is a dead end and gets
    // no state of its own.
    if (insts.empty()) return FstRegexDfa::kNoState;
    auto it = cache_.find(insts);
    if (it != cache_.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(states_.size());
    FstRegexDfa::State st;
    st.insts = insts;
    st.next.fill(FstRegexDfa::kNoState);
    st.is_match = is_match;
    states_.push_back(std::move(st));
    cache_.emplace(std::move(insts), id);
    return id;
  }

  std::vector<FstRegexInst> insts_;
  regex::SparseSet cur_;
  regex::SparseSet next_;
  std::vector<uint32_t> work_stack_;
  std::vector<uint32_t> key_;
  std::vector<FstRegexDfa::State> states_;
  std::unordered_map<std::vector<uint32_t>, uint32_t, VecHash> cache_;
};

}  // namespace

std::optional<FstRegexDfa> FstRegexDfa::build(std::vector<FstRegexInst> program) {
  Builder b(std::move(program));
  auto built = b.build();
  if (!built) return std::nullopt;
  FstRegexDfa dfa;
  dfa.insts_ = std::move(built->first);
  dfa.states_ = std::move(built->second);
  return dfa;
}

std::string FstRegexDfa::debug_string() const {
  std::string out;
  char buf[64];
  for (size_t i = 0; i < insts_.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%03zu ", i);
    out += buf;
    out += insts_[i].to_string();
    out += '\n';
  }
  out += "------------\n";
  for (size_t s = 0; s < states_.size(); ++s) {
    // Match states carry a star. The states of the pattern a dump as 000  [0], then 000   61 => 1,
    // then 001* [1].
    std::snprintf(buf, sizeof(buf), "%03zu%s[", s, states_[s].is_match ? "* " : "  ");
    out += buf;
    for (size_t k = 0; k < states_[s].insts.size(); ++k) {
      if (k > 0) out += ", ";
      out += std::to_string(states_[s].insts[k]);
    }
    out += "]\n";
    for (int b = 0; b < 256; ++b) {
      const uint32_t n = states_[s].next[b];
      if (n == kNoState) continue;
      std::snprintf(buf, sizeof(buf), "%03zu   %X => %u\n", s, b, n);
      out += buf;
    }
  }
  return out;
}

}  // namespace quillon
