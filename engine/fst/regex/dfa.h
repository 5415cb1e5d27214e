// The complete DFA over bytes of an FST regular expression, built eagerly
// from its instruction program; at most kStateLimit states.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/fst/regex/compile.h"

namespace quillon {

class FstRegexDfa {
 public:
  static constexpr size_t kStateLimit = 1000;
  static constexpr uint32_t kNoState = UINT32_MAX;

  struct State {
    // The Match and Range instructions the state stands for, in order.
    std::vector<uint32_t> insts;
    std::array<uint32_t, 256> next;  // kNoState where absent
    bool is_match = false;
  };

  // Fails (with nothing) beyond kStateLimit states.
  static std::optional<FstRegexDfa> build(std::vector<FstRegexInst> program);

  const std::vector<FstRegexInst>& program() const { return insts_; }
  size_t num_states() const { return states_.size(); }
  const State& state(uint32_t s) const { return states_[s]; }
  // The successor of state `s` for `byte`, if any.
  std::optional<uint32_t> next(uint32_t s, uint8_t byte) const {
    const uint32_t n = states_[s].next[byte];
    if (n == kNoState) return std::nullopt;
    return n;
  }
  bool is_match(uint32_t s) const { return states_[s].is_match; }

  // The program, "------------", then every state and its transitions.
  std::string debug_string() const;

 private:
  std::vector<FstRegexInst> insts_;
  std::vector<State> states_;
};

}  // namespace quillon
