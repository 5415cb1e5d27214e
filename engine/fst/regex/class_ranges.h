// Character classes as sorted, disjoint, non-adjacent ranges of code points
// (or bytes), with the set operations, case folding and the named classes
// the regular-expression parser needs. Unicode data comes from ICU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::regex {

inline constexpr uint32_t kMaxScalar = 0x10FFFF;

struct ClassRange {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  bool operator==(const ClassRange&) const = default;
};

class ClassRanges {
 public:
  ClassRanges() = default;
  explicit ClassRanges(std::vector<ClassRange> ranges) : ranges_(std::move(ranges)) { canonicalize(); }
  static ClassRanges single(uint32_t c) { return ClassRanges({{c, c}}); }

  const std::vector<ClassRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  bool contains(uint32_t c) const;

  void push(ClassRange r);
  void union_with(const ClassRanges& other);
  void intersect(const ClassRanges& other);
  void difference(const ClassRanges& other);
  void symmetric_difference(const ClassRanges& other);
  // Complement within [0, max]; Unicode classes leave out the surrogates.
  void negate(uint32_t max);
  // Removes U+D800..U+DFFF, which no scalar value takes.
  void remove_surrogates();
  // Adds every code point equivalent under simple case folding.
  void case_fold_simple();

 private:
  void canonicalize();
  std::vector<ClassRange> ranges_;
};

// The other code points of `c`'s simple case-folding orbit (empty when it
// has none).
std::vector<uint32_t> simple_fold_orbit(uint32_t c);

// \d, \s, \w (Unicode or ASCII forms).
ClassRanges perl_class(char kind, bool unicode);
// [[:name:]] classes; nothing for an unknown name.
std::optional<ClassRanges> ascii_class(std::string_view name);

// \p{...}: `name` alone, or `name` with `value` (name=value). The error
// texts are the parser's.
struct PropertyLookup {
  ClassRanges ranges;
  std::string error;  // empty on success
};
PropertyLookup unicode_property(std::string_view name, std::optional<std::string_view> value);

}  // namespace quillon::regex
