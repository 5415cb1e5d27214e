// FstRegex: a regular expression compiled into a complete DFA over bytes,
// used as an automaton over a term dictionary's FST.
//
// The pattern must match a term's bytes as a whole (anchored at both ends).
// Lazy repetitions, zero-width assertions and classes over bytes are
// refused; programs beyond 10 MiB (24 bytes per instruction) and DFAs
// beyond 1,000 states too.
//
// Thread safety: immutable after compilation; share freely. Each stream
// keeps its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/result.h"
#include "engine/fst/regex/dfa.h"

namespace quillon {

class FstRegexError {
 public:
  enum class Kind : uint8_t {
    kParseFailed,
    kProgramTooLarge,
    kDfaTooLarge,
    kLazyRepetition,
    kEmptyWidthAssertion,
    kByteClass,
  };

  static FstRegexError parse_failed(std::string message) { return {Kind::kParseFailed, std::move(message), 0}; }
  static FstRegexError program_too_large(uint64_t limit) { return {Kind::kProgramTooLarge, {}, limit}; }
  static FstRegexError dfa_too_large(uint64_t limit) { return {Kind::kDfaTooLarge, {}, limit}; }
  static FstRegexError lazy_repetition() { return {Kind::kLazyRepetition, {}, 0}; }
  static FstRegexError empty_width_assertion() { return {Kind::kEmptyWidthAssertion, {}, 0}; }
  static FstRegexError byte_class() { return {Kind::kByteClass, {}, 0}; }

  Kind kind() const { return kind_; }
  uint64_t limit() const { return limit_; }
  // The display text.
  std::string to_string() const;

 private:
  FstRegexError(Kind kind, std::string message, uint64_t limit)
      : kind_(kind), message_(std::move(message)), limit_(limit) {}
  Kind kind_;
  std::string message_;
  uint64_t limit_;
};

class FstRegex {
 public:
  static constexpr size_t kSizeLimit = 10 * 1024 * 1024;

  // Compiles `pattern`.
  static Result<FstRegex, FstRegexError> create(std::string_view pattern);

  // Automaton: the state is a DFA state number, absent once no term with
  // the bytes read so far can match.
  using State = std::optional<uint32_t>;
  State start() const { return 0u; }
  bool is_match(const State& s) const { return s.has_value() && dfa_.is_match(*s); }
  bool can_match(const State& s) const { return s.has_value(); }
  State accept(const State& s, uint8_t byte) const {
    if (!s) return std::nullopt;
    return dfa_.next(*s, byte);
  }

  const std::string& pattern() const { return pattern_; }
  const FstRegexDfa& dfa() const { return dfa_; }

  // "Regex(<quoted pattern>)" and the DFA's dump, each line ending with \n.
  std::string fmt() const;

 private:
  FstRegex(std::string pattern, FstRegexDfa dfa) : pattern_(std::move(pattern)), dfa_(std::move(dfa)) {}
  std::string pattern_;
  FstRegexDfa dfa_;
};

}  // namespace quillon
