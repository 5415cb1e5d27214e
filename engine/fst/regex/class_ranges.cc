/*
 * Implements sets of code points or bytes as sorted lists of inclusive ranges, and builds the
 * named classes a regex can refer to. Set operations assume the ranges are sorted, disjoint and
 * not adjacent, and leave them that way: union and case folding append first and then restore this
 * form, while intersection, difference and negation produce it directly in one pass. Named classes
 * come from fixed ASCII tables or from ICU set patterns, whose result is converted to ranges
 * without surrogates. Case folding uses tables that are built from ICU on first use and then
 * shared.
 */
#include "engine/fst/regex/class_ranges.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

namespace quillon::regex {

// Finds the first range that starts after c and steps back one, which is the only range that can
// hold c. With 0-9 and a-z, 'f' steps back to a-z and is found, while 'A' steps back to 0-9 and
// fails the end check.
bool ClassRanges::contains(uint32_t c) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), c,
                             [](uint32_t v, const ClassRange& r) { return v < r.start; });
  if (it == ranges_.begin()) return false;
  --it;
  return c <= it->end;
}

// Reversed ends are accepted and swapped. The whole list is put back in order on every call.
void ClassRanges::push(ClassRange r) {
  if (r.start > r.end) std::swap(r.start, r.end);
  ranges_.push_back(r);
  canonicalize();
}

// Sorts by start and merges neighbours that overlap or touch, so that equal sets end up with equal
// lists.
void ClassRanges::canonicalize() {
  if (ranges_.size() <= 1) return;
  std::sort(ranges_.begin(), ranges_.end(),
            [](const ClassRange& a, const ClassRange& b) { return a.start < b.start || (a.start == b.start && a.end < b.end); });
  std::vector<ClassRange> out;
  out.reserve(ranges_.size());
  for (const ClassRange& r : ranges_) {
    // The + 1 also joins ranges that only touch: a-c and d-f become a-f. It is done in 64 bits
    // because an end of 0xFFFFFFFF would wrap to 0.
    if (!out.empty() && uint64_t{r.start} <= uint64_t{out.back().end} + 1) {
      // The later range may lie wholly inside the earlier one, as 2-3 does in 1-9, so the larger
      // end has to win.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  ranges_ = std::move(out);
}

void ClassRanges::union_with(const ClassRanges& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  canonicalize();
}

// Walks both lists in step and emits the overlap of the current pair. A gap in either input
// remains a gap in the output, so the result needs no canonicalize().
void ClassRanges::intersect(const ClassRanges& other) {
  std::vector<ClassRange> out;
  size_t i = 0, j = 0;
  while (i < ranges_.size() && j < other.ranges_.size()) {
    const ClassRange& a = ranges_[i];
    const ClassRange& b = other.ranges_[j];
    const uint32_t lo = std::max(a.start, b.start), hi = std::min(a.end, b.end);
    if (lo <= hi) out.push_back({lo, hi});
    // The range that ends first cannot overlap anything further. If both end together, moving j is
    // enough, since the next b starts beyond a and i then advances.
    if (a.end < b.end) {
      ++i;
    } else {
      ++j;
    }
  }
  ranges_ = std::move(out);
}

// Cuts the other set's ranges out of each range, keeping the pieces between them: a-z without d-f
// leaves a-c and g-z. start is the first value of the current range not yet handled, and is 64
// bits wide so that stepping past an end cannot wrap.
void ClassRanges::difference(const ClassRanges& other) {
  std::vector<ClassRange> out;
  size_t j = 0;
  for (ClassRange a : ranges_) {
    uint64_t start = a.start;
    while (j < other.ranges_.size() && other.ranges_[j].end < start) ++j;
    // Scans with a separate index, because a range of the other set may reach beyond this one and
    // must still be there for the next.
    size_t k = j;
    while (k < other.ranges_.size() && other.ranges_[k].start <= a.end) {
      const ClassRange& b = other.ranges_[k];
      if (b.start > start) out.push_back({static_cast<uint32_t>(start), b.start - 1});
      start = uint64_t{b.end} + 1;
      ++k;
    }
    // What remains after the last cut. If that cut reached the end of the range, start is already
    // past it and nothing is added.
    if (start <= a.end) out.push_back({static_cast<uint32_t>(start), a.end});
  }
  ranges_ = std::move(out);
}

// Computes the union minus the intersection. The intersection must be taken from a copy first,
// because union_with() overwrites this set.
void ClassRanges::symmetric_difference(const ClassRanges& other) {
  ClassRanges both = *this;
  both.intersect(other);
  union_with(other);
  difference(both);
}

// Emits the gaps between the ranges from 0 up to max. With max 0xFF, 0x30-0x39 turns into
// 0x00-0x2F and 0x3A-0xFF, and an empty set turns into 0 to max. The ranges must not go beyond
// max.
void ClassRanges::negate(uint32_t max) {
  std::vector<ClassRange> out;
  uint64_t next = 0;
  for (const ClassRange& r : ranges_) {
    if (r.start > next) out.push_back({static_cast<uint32_t>(next), r.start - 1});
    next = uint64_t{r.end} + 1;
  }
  if (next <= max) out.push_back({static_cast<uint32_t>(next), max});
  ranges_ = std::move(out);
  // Surrogates are not scalar values, so the complement over code points must not bring them in.
  // For a smaller max, such as a byte limit, the step is skipped.
  if (max == kMaxScalar) remove_surrogates();
}

void ClassRanges::remove_surrogates() { difference(ClassRanges({{0xD800, 0xDFFF}})); }

namespace {

// Simple case folding orbits: fold target -> members, and the sorted list of
// every code point that belongs to an orbit of two or more.
struct FoldTables {
  std::map<uint32_t, std::vector<uint32_t>> orbits;
  std::vector<std::pair<uint32_t, uint32_t>> member_to_target;  // sorted by member
};

// Runs through every code point once, on the first call, and groups those that fold to the same
// target. 'K' and the Kelvin sign U+212A both fold to 'k', so the three form one orbit.
const FoldTables& fold_tables() {
  static const FoldTables tables = [] {
    FoldTables t;
    std::map<uint32_t, std::vector<uint32_t>> by_target;
    for (uint32_t c = 0; c <= kMaxScalar; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const uint32_t f = static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
      if (f != c) by_target[f].push_back(c);
    }
    for (auto& [target, members] : by_target) {
      // The target folds to itself and was therefore not recorded by the loop above, yet it
      // belongs to the orbit.
      members.push_back(target);
      std::sort(members.begin(), members.end());
      members.erase(std::unique(members.begin(), members.end()), members.end());
      for (uint32_t m : members) t.member_to_target.push_back({m, target});
      t.orbits[target] = members;
    }
    // Entries were added target by target, but the lookups search by member with lower_bound and
    // need that order.
    std::sort(t.member_to_target.begin(), t.member_to_target.end());
    return t;
  }();
  return tables;
}

ClassRanges from_unicode_set(const icu::UnicodeSet& set) {
  std::vector<ClassRange> out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.push_back({static_cast<uint32_t>(set.getRangeStart(i)), static_cast<uint32_t>(set.getRangeEnd(i))});
  }
  ClassRanges r(std::move(out));
  r.remove_surrogates();
  return r;
}

// Returns nullopt when ICU cannot parse the pattern, which is how callers learn of an unknown
// property value.
std::optional<ClassRanges> icu_set(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) return std::nullopt;
  return from_unicode_set(set);
}

// Lower case without blanks, '_' and '-': how property names are compared.
std::string loose(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '_' || c == '-' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Property names are pasted into ICU set patterns, so characters with a meaning there, such as
// braces, brackets, '=' and backslash, must be turned away first. Otherwise a name could change
// the pattern around it.
bool safe_name(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == ' ' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Returns the other members of c's orbit, without c itself, or an empty list if c has no case
// variants.
std::vector<uint32_t> simple_fold_orbit(uint32_t c) {
  const FoldTables& t = fold_tables();
  // Pairing c with 0 gives the smallest possible entry for c, so the search lands on c's own entry
  // if there is one.
  auto it = std::lower_bound(t.member_to_target.begin(), t.member_to_target.end(), std::make_pair(c, uint32_t{0}));
  if (it == t.member_to_target.end() || it->first != c) return {};
  std::vector<uint32_t> out;
  for (uint32_t m : t.orbits.at(it->second)) {
    if (m != c) out.push_back(m);
  }
  return out;
}

void ClassRanges::case_fold_simple() {
  const FoldTables& t = fold_tables();
  // Collected separately because adding to ranges_ inside the loop would invalidate the iteration
  // over it.
  std::vector<ClassRange> added;
  for (const ClassRange& r : ranges_) {
    auto it = std::lower_bound(t.member_to_target.begin(), t.member_to_target.end(),
                               std::make_pair(r.start, uint32_t{0}));
    for (; it != t.member_to_target.end() && it->first <= r.end; ++it) {
      // Adds the whole orbit, including members already present; canonicalize() merges the
      // duplicates.
      for (uint32_t m : t.orbits.at(it->second)) added.push_back({m, m});
    }
  }
  ranges_.insert(ranges_.end(), added.begin(), added.end());
  canonicalize();
}

// Any kind other than 'd' or 's' yields the word class, so callers must pass a valid letter, and a
// negated class has to be formed by the caller.
ClassRanges perl_class(char kind, bool unicode) {
  if (!unicode) {
    switch (kind) {
      case 'd':
        return ClassRanges({{'0', '9'}});
      case 's':
        return ClassRanges({{'\t', '\r'}, {' ', ' '}});
      default:
        return ClassRanges({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
    }
  }
  // The three sets are parsed once, on the first Unicode call, and later calls return copies.
  static const ClassRanges digit = *icu_set("[\\p{gc=Nd}]");
  static const ClassRanges space = *icu_set("[\\p{White_Space}]");
  static const ClassRanges word = *icu_set("[\\p{Alphabetic}\\p{gc=M}\\p{gc=Nd}\\p{gc=Pc}\\p{Join_Control}]");
  switch (kind) {
    case 'd':
      return digit;
    case 's':
      return space;
    default:
      return word;
  }
}

// Names must match exactly, in lower case; anything else gives nullopt.
std::optional<ClassRanges> ascii_class(std::string_view name) {
  using V = std::vector<ClassRange>;
  if (name == "alnum") return ClassRanges(V{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}});
  if (name == "alpha") return ClassRanges(V{{'A', 'Z'}, {'a', 'z'}});
  if (name == "ascii") return ClassRanges(V{{0x00, 0x7F}});
  if (name == "blank") return ClassRanges(V{{'\t', '\t'}, {' ', ' '}});
  if (name == "cntrl") return ClassRanges(V{{0x00, 0x1F}, {0x7F, 0x7F}});
  if (name == "digit") return ClassRanges(V{{'0', '9'}});
  if (name == "graph") return ClassRanges(V{{'!', '~'}});
  if (name == "lower") return ClassRanges(V{{'a', 'z'}});
  if (name == "print") return ClassRanges(V{{' ', '~'}});
  if (name == "punct") return ClassRanges(V{{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}});
  if (name == "space") return ClassRanges(V{{'\t', '\r'}, {' ', ' '}});
  if (name == "upper") return ClassRanges(V{{'A', 'Z'}});
  if (name == "word") return ClassRanges(V{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
  if (name == "xdigit") return ClassRanges(V{{'0', '9'}, {'A', 'F'}, {'a', 'f'}});
  return std::nullopt;
}

// Resolves \p{name} and \p{name=value}, reporting failure through out.error. A bare name is tried
// as a special name, then as a binary property, a general category and finally a script, so the
// first kind that knows the name wins.
PropertyLookup unicode_property(std::string_view name, std::optional<std::string_view> value) {
  PropertyLookup out;
  if (!safe_name(name) || (value && !safe_name(*value))) {
    out.error = value ? "Unicode property value not found" : "Unicode property not found";
    return out;
  }
  const std::string n(name);
  if (value) {
    const std::string key = loose(name);
    // Bare script names and sc= select script extensions as well.
    std::string prop = n;
    if (key == "script" || key == "sc") prop = "scx";
    // Checks the property name before building the set, so that an unknown property and an unknown
    // value give different errors.
    if (u_getPropertyEnum(n.c_str()) == UCHAR_INVALID_CODE && key != "script" && key != "sc") {
      out.error = "Unicode property not found";
      return out;
    }
    auto set = icu_set("[\\p{" + prop + "=" + std::string(*value) + "}]");
    if (!set) {
      out.error = "Unicode property value not found";
      return out;
    }
    out.ranges = std::move(*set);
    return out;
  }
  const std::string key = loose(name);
  // Compared in loose form, so "Any" and "ANY" work as well. These are handled before the ICU
  // lookups below.
  if (key == "any" || key == "ascii" || key == "assigned") {
    out.ranges = *icu_set(key == "any" ? "[\\u0000-\\U0010FFFF]" : (key == "ascii" ? "[\\u0000-\\u007F]" : "[\\P{Cn}]"));
    return out;
  }
  const UProperty prop = u_getPropertyEnum(n.c_str());
  // Only binary properties make sense without a value. An enumerated one such as Script falls
  // through to the later lookups.
  if (prop != UCHAR_INVALID_CODE && prop >= UCHAR_BINARY_START && prop < UCHAR_BINARY_LIMIT) {
    if (auto set = icu_set("[\\p{" + n + "}]")) {
      out.ranges = std::move(*set);
      return out;
    }
  }
  // The mask form of the property also knows grouped categories, so "L" is found as well as "Lu".
  if (u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, n.c_str()) != UCHAR_INVALID_CODE) {
    if (auto set = icu_set("[\\p{gc=" + n + "}]")) {
      out.ranges = std::move(*set);
      return out;
    }
  }
  if (u_getPropertyValueEnum(UCHAR_SCRIPT, n.c_str()) != UCHAR_INVALID_CODE) {
    if (auto set = icu_set("[\\p{scx=" + n + "}]")) {
      out.ranges = std::move(*set);
      return out;
    }
  }
  out.error = "Unicode property not found";
  return out;
}

}  // namespace quillon::regex
