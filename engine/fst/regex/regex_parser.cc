/*
 * Turns a pattern string into a regex::Hir tree by recursive descent. parse_regex() decodes the
 * pattern into code points, runs one Parser over them and, on failure, formats the error with a
 * caret under the place it concerns. parse_alternation(), parse_concat() and parse_group() call
 * one another as the nesting goes down, and share the cursor, the current flags and the count of
 * open groups. Classes and escapes first become ClassRanges or Escape values and only then nodes.
 * The first error ends the parse, and a Parser serves one pattern, since nothing resets its state.
 */
#include "engine/fst/regex/regex_parser.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/common/utf8.h"

namespace quillon::regex {
namespace {

struct ParseError {
  size_t at = 0;  // code point offset in the pattern
  std::string message;
};

// A value and a ParseError both convert to this, so the parse functions return either one
// directly.
template <class T>
using PResult = Result<T, ParseError>;

// On failure it leaves the enclosing function with the same error. decl may be a new declaration
// or, as in parse_counted(), a variable that already exists.
#define REGEX_TRY(decl, expr) QUILLON_TRY_ASSIGN(decl, expr)

const char* const kNestError = "exceed the maximum number of nested parentheses/brackets (250)";

// Decodes UTF-8; false for invalid input.
bool decode_utf8(std::string_view s, std::vector<uint32_t>& out) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    uint32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      return false;
    }
    // Must come before the loop below, which reads n - 1 further bytes without checking the end.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const uint8_t cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for C3 A9, c starts as 3 and becomes (3 << 6) | 0x29
      // = 0xE9.
      c = (c << 6) | (cb & 0x3F);
    }
    // Rejects forms that have the right shape but are not valid: overlong ones such as C0 80,
    // which decodes to 0 and would fit one byte, values above the last scalar, and surrogates.
    if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > kMaxScalar ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    out.push_back(c);
    i += n;
  }
  return true;
}

// parse_group() copies this struct whole and puts it back, so a new flag added here gets the same
// scoping with no further code.
struct Flags {
  bool case_insensitive = false;  // i
  bool multi_line = false;        // m
  bool dot_matches_new_line = false;  // s
  bool swap_greed = false;        // U
  bool unicode = true;            // u
  bool ignore_whitespace = false;  // x
  bool crlf = false;              // R
};

// What an escape stands for.
struct Escape {
  // kLiteral and kByte use value, kClass uses ranges, and kLook uses neither, so which assertion
  // was written is not kept.
  enum class Kind { kLiteral, kByte, kClass, kLook } kind = Kind::kLiteral;
  uint32_t value = 0;
  ClassRanges ranges;
};

bool is_space(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Parser {
 public:
  explicit Parser(std::vector<uint32_t> cps) : cps_(std::move(cps)) {}

  PResult<Hir> parse() {
    REGEX_TRY(Hir h, parse_alternation());
    // parse_concat() stops at the end, '|' or ')', and parse_alternation() takes each '|', so a
    // leftover character here can only be an unmatched ')'.
    if (!eof()) return ParseError{pos_, "unopened group"};  // only ')' stops the top level
    return h;
  }

 private:
  bool eof() const { return pos_ >= cps_.size(); }
  uint32_t peek() const { return cps_[pos_]; }
  // Checks the bounds itself, so it can be asked at or past the end. peek() and bump() do not, and
  // need an eof() test first.
  bool peek_is(uint32_t c, size_t ahead = 0) const { return pos_ + ahead < cps_.size() && cps_[pos_ + ahead] == c; }
  uint32_t bump() { return cps_[pos_++]; }

  // Does nothing unless the x flag is on. A '#' comment stops before its newline, which the next
  // round then skips as a space.
  void skip_whitespace() {
    if (!flags_.ignore_whitespace) return;
    while (!eof()) {
      if (is_space(peek())) {
        ++pos_;
      } else if (peek() == '#') {
        while (!eof() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Limits the depth of the finished tree. It is needed besides the count in parse_group(),
  // because stacked operators such as "a***" add a level each without any parentheses.
  static PResult<Hir> with_depth(Hir h, size_t at) {
    if (h.depth > kNestLimit) return ParseError{at, kNestError};
    return h;
  }

  static int max_depth(const std::vector<Hir>& subs) {
    int d = 0;
    for (const Hir& h : subs) d = std::max(d, h.depth);
    return d;
  }

  PResult<Hir> parse_alternation() {
    std::vector<Hir> branches;
    const size_t start = pos_;
    while (true) {
      REGEX_TRY(Hir c, parse_concat());
      branches.push_back(std::move(c));
      if (!eof() && peek() == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    // A lone branch is returned as it is, so parentheses and plain patterns gain no extra node or
    // depth. An empty branch counts: "a|" has two, the second matching the empty string.
    if (branches.size() == 1) return std::move(branches[0]);
    Hir h;
    h.kind = Hir::Kind::kAlternation;
    h.depth = 1 + max_depth(branches);
    h.subs = std::move(branches);
    return with_depth(std::move(h), start);
  }

  // Runs only once the whole sequence has been read, since the repetition operators take the last
  // item. Merging earlier would make "ab*" repeat "ab" instead of 'b'.
  static Hir finish_concat(std::vector<Hir> items) {
    // Adjacent literals become one.
    std::vector<Hir> merged;
    for (Hir& h : items) {
      // Leaving out empty items lets the literals around them join: "a(?:)b" ends up as the single
      // literal "ab". An empty capture is a node of its own kind and stays.
      if (h.kind == Hir::Kind::kEmpty) continue;
      if (h.kind == Hir::Kind::kLiteral && !merged.empty() && merged.back().kind == Hir::Kind::kLiteral) {
        merged.back().bytes.insert(merged.back().bytes.end(), h.bytes.begin(), h.bytes.end());
        continue;
      }
      merged.push_back(std::move(h));
    }
    if (merged.empty()) return Hir{};
    if (merged.size() == 1) return std::move(merged[0]);
    Hir h;
    h.kind = Hir::Kind::kConcat;
    h.depth = 1 + max_depth(merged);
    h.subs = std::move(merged);
    return h;
  }

  // Collects the items up to '|', ')' or the end, and leaves that character for the caller.
  // Whitespace is skipped before each item, so under the x flag "a +" still repeats the 'a'.
  PResult<Hir> parse_concat() {
    std::vector<Hir> items;
    const size_t start = pos_;
    while (true) {
      skip_whitespace();
      if (eof() || peek() == '|' || peek() == ')') break;
      const size_t at = pos_;
      const uint32_t c = bump();
      switch (c) {
        case '(': {
          REGEX_TRY(std::optional<Hir> g, parse_group(at));
          // A flags-only group such as "(?i)" yields no node; its effect is the change in flags_.
          if (g) items.push_back(std::move(*g));
          break;
        }
        case '[': {
          REGEX_TRY(ClassRanges cls, parse_class_bracket(at, 1));
          REGEX_TRY(Hir h, class_hir(std::move(cls), at));
          items.push_back(std::move(h));
          break;
        }
        case '.': {
          REGEX_TRY(Hir h, dot(at));
          items.push_back(std::move(h));
          break;
        }
        case '^':
        // Both anchors give the same kLook node, with no record of which one was written.
        case '$': {
          Hir h;
          h.kind = Hir::Kind::kLook;
          items.push_back(std::move(h));
          break;
        }
        case '*':
        case '+':
        case '?':
        case '{': {
          // Covers an operator at the very start as well as one straight after '(' or '|', since
          // each branch begins with an empty list.
          if (items.empty()) return ParseError{at, "repetition operator missing expression"};
          uint32_t min = 0;
          std::optional<uint32_t> max;
          if (c == '*') {
            min = 0;
          } else if (c == '+') {
            min = 1;
          } else if (c == '?') {
            min = 0;
            max = 1;
          } else {
            REGEX_TRY(auto counted, parse_counted(at));
            min = counted.first;
            max = counted.second;
          }
          bool greedy = true;
          if (!eof() && peek() == '?') {
            ++pos_;
            greedy = false;
          }
          // The U flag reverses the meaning: under it "a+" is lazy and "a+?" is greedy. The swap
          // therefore has to come after the '?' has been read.
          if (flags_.swap_greed) greedy = !greedy;
          Hir rep;
          rep.kind = Hir::Kind::kRepetition;
          rep.min = min;
          rep.max = max;
          rep.greedy = greedy;
          // Must be read before the next line moves the operand out of the list.
          rep.depth = 1 + items.back().depth;
          rep.subs.push_back(std::move(items.back()));
          items.pop_back();
          // Checked per operator, so a long run of operators is stopped as it is built and not
          // after a very deep tree exists.
          REGEX_TRY(Hir checked, with_depth(std::move(rep), at));
          items.push_back(std::move(checked));
          break;
        }
        case '\\': {
          REGEX_TRY(Escape e, parse_escape(at, false));
          REGEX_TRY(Hir h, escape_hir(std::move(e), at));
          items.push_back(std::move(h));
          break;
        }
        default: {
          REGEX_TRY(Hir h, literal_hir(c, false, at));
          items.push_back(std::move(h));
          break;
        }
      }
    }
    return with_depth(finish_concat(std::move(items)), start);
  }

  // After '{': (min, max).
  PResult<std::pair<uint32_t, std::optional<uint32_t>>> parse_counted(size_t at) {
    // Accepts "{3}" as exactly 3, "{3,}" as 3 or more, "{3,5}" as a range and "{,5}" as 0 to 5. No
    // value for max means no upper bound.
    skip_whitespace();
    if (eof()) return ParseError{at, "unclosed counted repetition"};
    std::optional<uint32_t> min;
    REGEX_TRY(min, parse_decimal(at));
    skip_whitespace();
    if (eof()) return ParseError{at, "unclosed counted repetition"};
    std::optional<uint32_t> max;
    if (peek() == ',') {
      ++pos_;
      skip_whitespace();
      if (eof()) return ParseError{at, "unclosed counted repetition"};
      if (peek() != '}') {
        REGEX_TRY(max, parse_decimal(at));
        if (!max) return ParseError{pos_, "repetition quantifier expects a valid decimal"};
      }
      if (!min) min = 0;
    } else {
      if (!min) return ParseError{pos_, "repetition quantifier expects a valid decimal"};
      // A single number is both bounds, so "{3}" returns (3, 3).
      max = min;
    }
    skip_whitespace();
    if (eof()) return ParseError{at, "unclosed counted repetition"};
    if (peek() != '}') return ParseError{pos_, "repetition quantifier expects a valid decimal"};
    ++pos_;
    // min is set on both paths above, so it can be read here without a test. "{5,3}" ends in this
    // error.
    if (max && *min > *max) return ParseError{at, "invalid repetition count range, the start must be <= the end"};
    return std::make_pair(*min, max);
  }

  // No digits is not an error here but an empty result, because the caller alone knows whether a
  // number may be left out.
  PResult<std::optional<uint32_t>> parse_decimal(size_t at) {
    uint64_t v = 0;
    bool any = false;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (bump() - '0');
      // Testing after each digit keeps v below 2^32 before the next multiplication by ten, so the
      // 64-bit sum cannot overflow however many digits follow.
      if (v > UINT32_MAX) return ParseError{at, "decimal literal invalid"};
      any = true;
    }
    skip_whitespace();
    if (!any) return std::optional<uint32_t>();
    return std::optional<uint32_t>(static_cast<uint32_t>(v));
  }

  // After '(': a group, or nothing for a flags-only group.
  PResult<std::optional<Hir>> parse_group(size_t at) {
    // Counted on the way in, because Hir::depth is known only after the subtree is built, and by
    // then the recursion would already have used the stack.
    if (++group_depth_ > kNestLimit) return ParseError{at, kNestError};
    // Has to be saved before parse_flags(), which changes flags_ while it reads.
    const Flags outer = flags_;
    bool capture = true;
    bool scoped_flags = false;
    if (!eof() && peek() == '?') {
      ++pos_;
      if (eof()) return ParseError{at, "unclosed group"};
      if (peek() == 'P' || peek() == '<') {
        if (peek() == 'P') {
          ++pos_;
          // After 'P' only '<' is accepted, so "(?P<n>a)" and "(?<n>a)" are the two spellings of a
          // named group.
          if (eof() || peek() != '<') return ParseError{pos_, "unrecognized flag"};
        }
        ++pos_;
        REGEX_TRY(std::string name, parse_capture_name(at));
        (void)name;
      } else {
        REGEX_TRY(bool flags_only, parse_flags(at));
        if (flags_only) {
          // The flags hold until the end of the enclosing group.
          --group_depth_;
          // Returns without restoring flags_. In "(a(?i)b)c" the 'b' is folded; the outer group
          // then restores its saved copy, and the 'c' is not.
          return std::optional<Hir>();
        }
        capture = false;
        scoped_flags = true;
      }
    }
    REGEX_TRY(Hir inner, parse_alternation());
    // The error points at the opening parenthesis rather than at the end of the pattern, where the
    // missing one was noticed.
    if (eof() || peek() != ')') return ParseError{at, "unclosed group"};
    ++pos_;
    --group_depth_;
    if (scoped_flags || capture) flags_ = outer;
    Hir h;
    if (capture) {
      h.kind = Hir::Kind::kCapture;
      h.depth = 1 + inner.depth;
      h.subs.push_back(std::move(inner));
    } else {
      h = std::move(inner);
      // A non-capturing group makes no node but still counts as one level towards the nesting
      // limit.
      h.depth += 1;
    }
    REGEX_TRY(Hir checked, with_depth(std::move(h), at));
    return std::optional<Hir>(std::move(checked));
  }

  // Reads up to '>' and steps past it. Letters and '_' may come first; digits, '.', '[' and ']'
  // only later, so "a1" is a name and "1a" is not.
  PResult<std::string> parse_capture_name(size_t at) {
    std::vector<uint8_t> name;
    const size_t start = pos_;
    while (true) {
      if (eof()) return ParseError{at, "unclosed capture group name"};
      const uint32_t c = peek();
      if (c == '>') break;
      const bool first = pos_ == start;
      const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (!first && ((c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']'));
      if (!ok) return ParseError{pos_, "invalid capture group character"};
      append_utf8(name, bump());
    }
    if (name.empty()) return ParseError{pos_, "empty capture group name"};
    ++pos_;
    std::string s(name.begin(), name.end());
    // The set spans the whole pattern, so the same name in two different branches is refused as
    // well.
    if (!names_.insert(s).second) return ParseError{start, "duplicate capture group name"};
    return s;
  }

  // After "(?": reads flags up to ':' (false) or ')' (true, flags-only).
  PResult<bool> parse_flags(size_t at) {
    bool negate = false;
    bool any_after_negation = false;
    std::set<uint32_t> seen;
    while (true) {
      if (eof()) return ParseError{at, "expected flag but got end of regex"};
      const uint32_t c = bump();
      if (c == ':' || c == ')') {
        // Catches a '-' with no flag after it, as in "(?i-)".
        if (negate && !any_after_negation) return ParseError{pos_ - 1, "dangling flag negation operator"};
        return c == ')';
      }
      if (c == '-') {
        if (negate) return ParseError{pos_ - 1, "repeated negation"};
        negate = true;
        continue;
      }
      // The sign plays no part, so "(?i-i)" is refused as a duplicate too.
      if (!seen.insert(c).second) return ParseError{pos_ - 1, "duplicate flag"};
      const bool on = !negate;
      any_after_negation = any_after_negation || negate;
      switch (c) {
        case 'i':
          flags_.case_insensitive = on;
          break;
        case 'm':
          flags_.multi_line = on;
          break;
        case 's':
          flags_.dot_matches_new_line = on;
          break;
        case 'U':
          flags_.swap_greed = on;
          break;
        case 'u':
          flags_.unicode = on;
          break;
        case 'x':
          flags_.ignore_whitespace = on;
          break;
        case 'R':
          flags_.crlf = on;
          break;
        default:
          return ParseError{pos_ - 1, "unrecognized flag"};
      }
    }
  }

  // Starts from all code points and takes away what '.' must not match. Without the s flag that
  // leaves 0 to 9 and 0xB upwards, minus the surrogates, which have no UTF-8 encoding.
  PResult<Hir> dot(size_t at) {
    ClassRanges r({{0, kMaxScalar}});
    if (!flags_.dot_matches_new_line) {
      r.difference(ClassRanges::single('\n'));
      if (flags_.crlf) r.difference(ClassRanges::single('\r'));
    }
    if (!flags_.unicode) return ParseError{at, "pattern can match invalid UTF-8"};
    r.remove_surrogates();
    Hir h;
    h.kind = Hir::Kind::kClassUnicode;
    h.ranges = std::move(r);
    return h;
  }

  // A literal character (or byte) under the current flags.
  PResult<Hir> literal_hir(uint32_t c, bool is_byte, size_t at) {
    Hir h;
    if (is_byte) {
      // A lone byte above 0x7F is not a valid UTF-8 sequence, so only ASCII bytes may pass.
      if (c > 0x7F) return ParseError{at, "pattern can match invalid UTF-8"};
    }
    if (flags_.case_insensitive) {
      if (flags_.unicode) {
        // Gives the other code points that fold together with c. When there are none, as for a
        // digit, the character stays a plain literal, which finish_concat() can merge with its
        // neighbours.
        auto orbit = simple_fold_orbit(c);
        if (!orbit.empty()) {
          h.kind = Hir::Kind::kClassUnicode;
          h.ranges = ClassRanges::single(c);
          for (uint32_t o : orbit) h.ranges.push({o, o});
          return h;
        }
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        h.kind = Hir::Kind::kClassBytes;
        // Bit 0x20 is the only difference between the cases of an ASCII letter: 'b' is 0x62 and
        // 'B' is 0x42.
        h.ranges = ClassRanges({{c | 0x20, c | 0x20}, {c & ~0x20u, c & ~0x20u}});
        return h;
      }
    }
    h.kind = Hir::Kind::kLiteral;
    if (is_byte) {
      h.bytes.push_back(static_cast<uint8_t>(c));
    } else {
      // A character takes this path even with Unicode off, so a non-ASCII one becomes its full
      // UTF-8 sequence and not one byte.
      append_utf8(h.bytes, c);
    }
    return h;
  }

  // A finished class (folded and negated already) as a node.
  PResult<Hir> class_hir(ClassRanges r, size_t at) {
    Hir h;
    if (flags_.unicode) {
      h.kind = Hir::Kind::kClassUnicode;
    } else {
      // Looks at the last range alone, so it relies on the ranges being in ascending order. Any
      // negated class that reaches up to 0xFF is refused here.
      if (!r.empty() && r.ranges().back().end > 0x7F) return ParseError{at, "pattern can match invalid UTF-8"};
      h.kind = Hir::Kind::kClassBytes;
    }
    h.ranges = std::move(r);
    return h;
  }

  PResult<Hir> escape_hir(Escape e, size_t at) {
    switch (e.kind) {
      case Escape::Kind::kLiteral:
        return literal_hir(e.value, false, at);
      case Escape::Kind::kByte:
        return literal_hir(e.value, true, at);
      case Escape::Kind::kClass:
        return class_hir(std::move(e.ranges), at);
      case Escape::Kind::kLook: {
        Hir h;
        h.kind = Hir::Kind::kLook;
        return h;
      }
    }
    return Hir{};
  }

  // digits applies to the plain form only: "\x41" reads exactly two and gives 4 * 16 + 1 = 65. The
  // braced form takes one to eight, leading zeros included.
  PResult<uint32_t> parse_hex(size_t at, int digits) {
    const bool braced = !eof() && peek() == '{';
    uint64_t v = 0;
    int n = 0;
    if (braced) {
      ++pos_;
      while (true) {
        if (eof()) return ParseError{at, "unclosed hexadecimal literal"};
        const uint32_t c = peek();
        if (c == '}') break;
        const int d = hex_digit(c);
        if (d < 0) return ParseError{pos_, "invalid hexadecimal digit"};
        v = v * 16 + d;
        // Stopping at eight digits keeps v within 32 bits; the check at the end then handles the
        // real limit for both forms.
        if (++n > 8) return ParseError{at, "hexadecimal literal is not a Unicode scalar value"};
        ++pos_;
      }
      ++pos_;
      if (n == 0) return ParseError{at, "hexadecimal literal empty"};
    } else {
      for (int i = 0; i < digits; ++i) {
        if (eof()) return ParseError{at, "incomplete escape sequence, reached end of pattern prematurely"};
        const int d = hex_digit(peek());
        if (d < 0) return ParseError{pos_, "invalid hexadecimal digit"};
        v = v * 16 + d;
        ++pos_;
      }
    }
    if (v > kMaxScalar || (v >= 0xD800 && v <= 0xDFFF)) {
      return ParseError{at, "hexadecimal literal is not a Unicode scalar value"};
    }
    return static_cast<uint32_t>(v);
  }

  static int hex_digit(uint32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
  }

  // After '\'.
  PResult<Escape> parse_escape(size_t at, bool in_class) {
    if (eof()) return ParseError{at, "incomplete escape sequence, reached end of pattern prematurely"};
    const uint32_t c = bump();
    Escape e;
    switch (c) {
      case 'a':
        e.value = 0x07;
        return e;
      case 'f':
        e.value = 0x0C;
        return e;
      case 't':
        e.value = '\t';
        return e;
      case 'n':
        e.value = '\n';
        return e;
      case 'r':
        e.value = '\r';
        return e;
      case 'v':
        e.value = 0x0B;
        return e;
      case 'x': {
        REGEX_TRY(uint32_t v, parse_hex(at, 2));
        e.value = v;
        if (!flags_.unicode && v <= 0xFF) e.kind = Escape::Kind::kByte;
        return e;
      }
      case 'u': {
        REGEX_TRY(uint32_t v, parse_hex(at, 4));
        e.value = v;
        return e;
      }
      case 'U': {
        REGEX_TRY(uint32_t v, parse_hex(at, 8));
        e.value = v;
        return e;
      }
      case 'd':
      case 's':
      case 'w':
      case 'D':
      case 'S':
      case 'W': {
        // Setting bit 0x20 gives the lower-case letter, so 'D' becomes 'd'. If that changed the
        // letter, the escape was the negated form.
        const char kind = static_cast<char>(c | 0x20);
        e.kind = Escape::Kind::kClass;
        e.ranges = perl_class(kind, flags_.unicode);
        // The complement is taken within 0xFF when Unicode is off, so "\D" then includes bytes
        // above 0x7F, and class_hir() refuses it.
        if (c != static_cast<uint32_t>(kind)) e.ranges.negate(flags_.unicode ? kMaxScalar : 0xFF);
        return e;
      }
      case 'p':
      case 'P': {
        if (!flags_.unicode) return ParseError{at, "Unicode not allowed here"};
        REGEX_TRY(ClassRanges r, parse_unicode_class(at, c == 'P'));
        e.kind = Escape::Kind::kClass;
        e.ranges = std::move(r);
        return e;
      }
      case 'A':
      case 'z':
      case 'B':
      case '<':
      case '>':
        // Since assertions are refused inside brackets, parse_class_bracket() never receives a
        // kLook escape and does not test for one.
        if (in_class) return ParseError{at, "unrecognized escape sequence"};
        e.kind = Escape::Kind::kLook;
        return e;
      case 'b':
        if (in_class) return ParseError{at, "unrecognized escape sequence"};
        e.kind = Escape::Kind::kLook;
        if (!eof() && peek() == '{') {
          // \b{start}, \b{end}, \b{start-half}, \b{end-half}
          const size_t save = pos_;
          ++pos_;
          std::string name;
          while (!eof() && peek() != '}' && name.size() < 16) name.push_back(static_cast<char>(bump()));
          if (!eof() && peek() == '}' &&
              (name == "start" || name == "end" || name == "start-half" || name == "end-half")) {
            ++pos_;
          } else {
            // Unless the braces hold one of the four names, the cursor goes back to '{', so that
            // "\b{2}" is read as a counted repetition.
            pos_ = save;
          }
        }
        return e;
      default:
        break;
    }
    if (c >= '0' && c <= '9') return ParseError{at, "backreferences are not supported"};
    // Letters are left out on purpose of this set: an unknown one such as "\y" falls through to
    // the error instead of standing for itself.
    const bool punctuation = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                             (c >= 0x7B && c <= 0x7E);
    if ((punctuation && c != '<' && c != '>') || c == ' ') {
      e.value = c;  // escaped punctuation (or a blank) stands for itself
      return e;
    }
    return ParseError{at, "unrecognized escape sequence"};
  }

  // After "\p" or "\P": the class, complemented for \P and for "^"/"!=".
  PResult<ClassRanges> parse_unicode_class(size_t at, bool negated) {
    if (eof()) return ParseError{at, "incomplete escape sequence, reached end of pattern prematurely"};
    std::string body;
    if (peek() == '{') {
      ++pos_;
      while (true) {
        if (eof()) return ParseError{at, "unclosed Unicode class literal"};
        const uint32_t c = bump();
        if (c == '}') break;
        std::vector<uint8_t> u;
        append_utf8(u, c);
        body.append(u.begin(), u.end());
      }
    } else {
      const uint32_t c = bump();
      std::vector<uint8_t> u;
      append_utf8(u, c);
      // The short form takes one character as the name, so "\pL" is the same as "\p{L}".
      body.assign(u.begin(), u.end());
    }
    if (!body.empty() && body[0] == '^') {
      // Each negation flips the flag, so two cancel out: "\P{^Greek}" is the same class as
      // "\p{Greek}".
      negated = !negated;
      body.erase(0, 1);
    }
    std::optional<std::string> name, value;
    // Searched before the plain '=', which it contains. The other way round, "sc!=Greek" would be
    // split into "sc!" and "Greek".
    if (auto ne = body.find("!="); ne != std::string::npos) {
      negated = !negated;
      name = body.substr(0, ne);
      value = body.substr(ne + 2);
    } else if (auto eq = body.find_first_of("=:"); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    } else {
      name = body;
    }
    PropertyLookup found = unicode_property(*name, value ? std::optional<std::string_view>(*value) : std::nullopt);
    if (!found.error.empty()) return ParseError{at, found.error};
    // Folding must come before the complement. "(?i)\P{Lu}" taken the other way would fold the
    // lower-case letters back to upper case and so let in what the class excludes.
    if (flags_.case_insensitive) found.ranges.case_fold_simple();
    if (negated) found.ranges.negate(kMaxScalar);
    return std::move(found.ranges);
  }

  // After '[' (at = its position): the class, folded and negated.
  PResult<ClassRanges> parse_class_bracket(size_t at, int depth) {
    // Open groups and open brackets share one limit, as both use up the same call stack.
    if (group_depth_ + depth > kNestLimit) return ParseError{at, kNestError};
    const uint32_t max = flags_.unicode ? kMaxScalar : 0xFF;
    bool negated = false;
    if (!eof() && peek() == '^') {
      ++pos_;
      negated = true;
    }
    enum class Op { kNone, kAnd, kMinus, kXor };
    ClassRanges result;
    ClassRanges current;
    Op pending = Op::kNone;
    bool first = true;
    // Folds the finished operand into result with the operator that stood before it, then clears
    // it. Operators thus work strictly from left to right, and items side by side bind tighter. In
    // "[a-z&&b-y--m]" result is first a-z, then b-y, then b-y without 'm'.
    auto apply = [&]() {
      switch (pending) {
        case Op::kNone:
          result.union_with(current);
          break;
        case Op::kAnd:
          result.intersect(current);
          break;
        case Op::kMinus:
          result.difference(current);
          break;
        case Op::kXor:
          result.symmetric_difference(current);
          break;
      }
      current = ClassRanges();
    };
    while (true) {
      skip_whitespace();
      if (eof()) return ParseError{at, "unclosed character class"};
      const uint32_t c = peek();
      // A ']' in first place is an ordinary member, so "[]a]" holds ']' and 'a', and "[]" is an
      // unclosed class.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      // In first place these pairs are not operators either: "[&&a]" holds just '&' and 'a'.
      if (!first && ((c == '&' && peek_is('&', 1)) || (c == '-' && peek_is('-', 1)) || (c == '~' && peek_is('~', 1)))) {
        apply();
        pending = c == '&' ? Op::kAnd : (c == '-' ? Op::kMinus : Op::kXor);
        pos_ += 2;
        continue;
      }
      first = false;
      const size_t item_at = pos_;
      if (c == '[') {
        ++pos_;
        if (!eof() && peek() == ':') {
          const size_t save = pos_;
          if (auto ascii = try_ascii_class()) {
            current.union_with(*ascii);
            continue;
          }
          // try_ascii_class() moves the cursor even when it fails. Going back to ':' lets "[[:x]]"
          // be read as a nested class of ':' and 'x'.
          pos_ = save;
        }
        REGEX_TRY(ClassRanges nested, parse_class_bracket(item_at, depth + 1));
        // The nested class arrives already folded and negated, so a '^' inside it does not affect
        // the members around it.
        current.union_with(nested);
        continue;
      }
      REGEX_TRY(Escape e, parse_class_primitive());
      if (e.kind == Escape::Kind::kClass) {
        current.union_with(e.ranges);
        continue;
      }
      uint32_t lo = e.value;
      skip_whitespace();
      // A '-' forms a range only if something can follow it. In "[a-]" it is a member, taken in
      // the next round, and in "[a--b]" it begins the difference operator.
      if (!eof() && peek() == '-' && !peek_is(']', 1) && !peek_is('-', 1) && pos_ + 1 < cps_.size()) {
        ++pos_;
        skip_whitespace();
        if (eof()) return ParseError{at, "unclosed character class"};
        const size_t hi_at = pos_;
        if (peek() == '[') return ParseError{hi_at, "invalid range boundary, must be a literal"};
        REGEX_TRY(Escape hi, parse_class_primitive());
        if (hi.kind == Escape::Kind::kClass) return ParseError{hi_at, "invalid range boundary, must be a literal"};
        // Both ends may be escapes, so this compares decoded values: "[\x61-c]" is fine and
        // "[z-a]" is refused.
        if (lo > hi.value) return ParseError{item_at, "invalid character class range, the start must be <= the end"};
        if (!flags_.unicode && hi.value > 0xFF) return ParseError{hi_at, "Unicode not allowed here"};
        current.push({lo, hi.value});
      } else {
        if (!flags_.unicode && lo > 0xFF) return ParseError{item_at, "Unicode not allowed here"};
        current.push({lo, lo});
      }
    }
    apply();
    if (flags_.case_insensitive) {
      if (flags_.unicode) {
        result.case_fold_simple();
      } else {
        // Collected apart from result, because adding to result while looping over its own ranges
        // would disturb the loop.
        ClassRanges ascii_letters;
        for (const ClassRange& r : result.ranges()) {
          // The bounds are clipped to 'A' to 'z' to keep wide ranges cheap; the test inside skips
          // the six punctuation characters between 'Z' and 'a'.
          for (uint32_t c = std::max<uint32_t>(r.start, 'A'); c <= std::min<uint32_t>(r.end, 'z'); ++c) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ascii_letters.push({c ^ 0x20, c ^ 0x20});
          }
        }
        result.union_with(ascii_letters);
      }
    }
    // Comes after the folding. "(?i)[^a]" must exclude both 'a' and 'A'; negating first would
    // leave 'A' in the set, and folding would then bring 'a' back.
    if (negated) result.negate(max);
    // Last, because the complement over the whole code point range can bring the surrogates in.
    if (flags_.unicode) result.remove_surrogates();
    return result;
  }

  // A literal or escape inside a class.
  PResult<Escape> parse_class_primitive() {
    // Needs at least one character left, since bump() does not check; both callers test for the
    // end first.
    const size_t at = pos_;
    const uint32_t c = bump();
    if (c == '\\') return parse_escape(at, true);
    Escape e;
    e.value = c;
    return e;
  }

  // At ':' after '[': "[:name:]" or "[:^name:]"; nothing when it is not one.
  std::optional<ClassRanges> try_ascii_class() {
    ++pos_;  // ':'
    bool negated = false;
    if (!eof() && peek() == '^') {
      ++pos_;
      negated = true;
    }
    std::string name;
    while (!eof() && peek() >= 'a' && peek() <= 'z') name.push_back(static_cast<char>(bump()));
    // Anything but ":]" after the lower-case name means this is no ASCII class, and the caller
    // then rewinds and reads a nested one.
    if (!peek_is(':') || !peek_is(']', 1)) return std::nullopt;
    auto cls = ascii_class(name);
    if (!cls) return std::nullopt;
    pos_ += 2;
    if (negated) cls->negate(flags_.unicode ? kMaxScalar : 0xFF);
    return cls;
  }

  std::vector<uint32_t> cps_;
  // An index into code points, not bytes; each ParseError offset is taken from it.
  size_t pos_ = 0;
  Flags flags_;
  // Goes up on '(' and down on the matching ')'. Error paths leave it raised, which does no harm
  // as the parse ends there.
  int group_depth_ = 0;
  std::set<std::string> names_;
};

std::string format_error(std::string_view pattern, const std::vector<uint32_t>& cps, const ParseError& e) {
  (void)cps;
  std::string out = "regex parse error:\n    ";
  out.append(pattern);
  out += "\n    ";
  // The offset counts code points, so a caret after "é" moves one column and not two. The four
  // spaces before it match the indent of the pattern line.
  out.append(std::min(e.at, cps.size()), ' ');
  out += "^\nerror: " + e.message;
  return out;
}

}  // namespace

Result<Hir, std::string> parse_regex(std::string_view pattern) {
  std::vector<uint32_t> cps;
  // Fails without a caret, as there are no code points yet to count an offset in.
  if (!decode_utf8(pattern, cps)) return std::string("regex parse error:\n    pattern is not valid UTF-8");
  // Passes a copy, because format_error() still needs the length of cps after the parse.
  Parser p(cps);
  auto r = p.parse();
  if (!r.ok()) return format_error(pattern, cps, r.error());
  return std::move(r).value();
}

}  // namespace quillon::regex
