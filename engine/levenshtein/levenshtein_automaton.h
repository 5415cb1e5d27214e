// Levenshtein automata for the fuzzy term query.
//
// A LevenshteinAutomatonBuilder is made for a maximum edit distance (0, 1 or
// 2) and a transposition rule (an exchange of two adjacent characters counts
// as one edit, or as two). For a text it makes a LevenshteinDfa, a complete
// deterministic automaton over UTF-8 bytes:
//   - whole mode accepts the strings within the distance of the text;
//   - prefix mode accepts the strings that have a prefix (themselves
//     included) within the distance of the text.
// Edits count Unicode characters, not bytes. With transpositions counted as
// one edit the distance is the optimal-string-alignment distance: an
// exchanged pair is not edited again.
//
// The DFA has one 256-entry row per state; state 0 is the dead state, from
// which nothing is accepted, and every other state can still reach an
// accepting one. It is the automaton a term dictionary's search walks
// (start, accept, is_match, can_match).
//
// Written here because no maintained library offers these automata for
// C++. The construction: the text's nondeterministic automaton (position in
// the text, errors spent, a pending transposition) is determinised over the
// text's characters plus one class for every other character, keeping only
// the cheapest way to each position and dropping positions another one
// already covers; each character state is then spelled out over UTF-8 bytes
// with a few intermediate states for multi-byte characters. The states grow
// linearly with the text (a few dozen per character at distance 2), each a
// 1 KiB row.
//
// Includes engine/common only. Builders and DFAs are immutable: share them
// between threads freely.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillon {

// The distance of the bytes read so far to the text, as far as the automaton
// knows it: exact when within the maximum distance (for a prefix automaton:
// the least distance of a prefix read so far), otherwise only a lower bound.
struct LevenshteinDistance {
  enum class Kind : uint8_t { kExact, kAtLeast };
  Kind kind;
  uint8_t value;

  bool operator==(const LevenshteinDistance&) const = default;
};

class LevenshteinDfa {
 public:
  using State = uint32_t;
  static constexpr State kDeadState = 0;

  State initial_state() const { return initial_; }
  size_t num_states() const { return distances_.size(); }
  State transition(State state, uint8_t byte) const { return transitions_[size_t{state} * 256 + byte]; }
  LevenshteinDistance distance(State state) const { return distances_[state]; }

  // The state after reading all of `bytes` from the initial state.
  State eval(std::string_view bytes) const;

  // The automaton operations a dictionary walk uses.
  State start() const { return initial_; }
  State accept(State state, uint8_t byte) const { return transition(state, byte); }
  bool is_match(State state) const { return distances_[state].kind == LevenshteinDistance::Kind::kExact; }
  bool can_match(State state) const { return state != kDeadState; }

 private:
  friend class LevenshteinAutomatonBuilder;
  LevenshteinDfa() = default;

  State initial_ = kDeadState;
  std::vector<State> transitions_;  // 256 per state
  std::vector<LevenshteinDistance> distances_;
};

class LevenshteinAutomatonBuilder {
 public:
  static constexpr uint8_t kMaxDistance = 2;

  // REQUIRES: max_distance <= kMaxDistance.
  LevenshteinAutomatonBuilder(uint8_t max_distance, bool transposition_cost_one);

  uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }

  // REQUIRES: `text` is valid UTF-8.
  LevenshteinDfa build_dfa(std::string_view text) const { return build(text, false); }
  LevenshteinDfa build_prefix_dfa(std::string_view text) const { return build(text, true); }

 private:
  LevenshteinDfa build(std::string_view text, bool prefix) const;

  uint8_t max_distance_;
  bool transposition_cost_one_;
};

}  // namespace quillon
