// The regular-expression parser: pattern text to an expression tree whose
// literals are bytes (UTF-8 in Unicode mode) and whose classes are sorted
// ranges of scalar values (or of bytes when Unicode mode is off).
//
// Syntax: literals and escapes (\n, \x7F, \x{...}, \u...., \U........),
// '.', classes [...] with ranges, negation, nesting, [:ascii:] names, \d \s
// \w and their negations, \p{...}/\P{...}, and the set operations &&, --
// and ~~; groups (...), (?:...), (?P<name>...), (?<name>...); flags
// (?imsuxRU-...) alone or scoped; repetitions * + ? {n} {n,} {,m} {n,m}, lazy
// with a trailing '?'; alternation |; and the zero-width assertions ^ $ \A
// \z \b \B \< \> \b{...}, which are parsed but refused by the FST compiler.
// Unicode mode and case sensitivity are on by default. Nesting deeper than
// 250 is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/fst/regex/class_ranges.h"

namespace quillon::regex {

inline constexpr int kNestLimit = 250;

struct Hir {
  enum class Kind : uint8_t {
    kEmpty,
    kLiteral,       // bytes
    kClassUnicode,  // ranges of scalar values
    kClassBytes,    // ranges of bytes
    kLook,          // a zero-width assertion
    kRepetition,
    kCapture,
    kConcat,
    kAlternation,
  };

  Kind kind = Kind::kEmpty;
  std::vector<uint8_t> bytes;
  ClassRanges ranges;
  uint32_t min = 0;
  std::optional<uint32_t> max;
  bool greedy = true;
  std::vector<Hir> subs;
  int depth = 0;
};

// The tree, or the parser's error text.
Result<Hir, std::string> parse_regex(std::string_view pattern);

}  // namespace quillon::regex
