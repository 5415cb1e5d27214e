/*
 * Runs parse_regex on short patterns through two helpers, one that expects a tree and one that
 * expects an error. The tests then compare node kinds, literal bytes, class ranges and repetition
 * bounds, or the last part of the error text. Patterns are C++ string literals, so each doubled
 * backslash reaches the parser as one.
 */
#include "engine/fst/regex/regex_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::regex {
namespace {

using K = Hir::Kind;
using V = std::vector<ClassRange>;

// A failed parse is recorded with its pattern and error text, and the caller gets a default Hir of
// kind kEmpty. The failure is not fatal here, so table loops go on unless a later ASSERT stops
// them.
Hir parse_ok(std::string_view p) {
  auto r = parse_regex(p);
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : Hir{};
}

// Keeps what follows the last "error: ", a marker of 7 characters. The heading "regex parse
// error:" ends in a newline instead of a space, so it doesn't match. Text without the marker comes
// back whole.
std::string parse_err(std::string_view p) {
  auto r = parse_regex(p);
  EXPECT_FALSE(r.ok()) << p;
  if (r.ok()) return "";
  const std::string& e = r.error();
  const auto at = e.rfind("error: ");
  return at == std::string::npos ? e : e.substr(at + 7);
}

std::string bytes(const Hir& h) { return std::string(h.bytes.begin(), h.bytes.end()); }

TEST(RegexParser, LiteralsConcatsAndAlternations) {
  EXPECT_EQ(parse_ok("").kind, K::kEmpty);
  Hir abc = parse_ok("abc");
  ASSERT_EQ(abc.kind, K::kLiteral);
  EXPECT_EQ(bytes(abc), "abc");
  // Plain characters and escapes merge into one literal of 7 bytes: two for é, one each for '.'
  // and 'A', three for U+4E2D.
  EXPECT_EQ(bytes(parse_ok("é\\.\\x41\\u{4E2D}")), "é.A中");
  // The trailing '|' adds a third, empty branch; it is not dropped.
  Hir alt = parse_ok("ab|cd|");
  ASSERT_EQ(alt.kind, K::kAlternation);
  ASSERT_EQ(alt.subs.size(), 3u);
  EXPECT_EQ(bytes(alt.subs[1]), "cd");
  EXPECT_EQ(alt.subs[2].kind, K::kEmpty);
  // A repetition takes the last atom only.
  Hir rep = parse_ok("ab*");
  ASSERT_EQ(rep.kind, K::kConcat);
  EXPECT_EQ(bytes(rep.subs[0]), "a");
  ASSERT_EQ(rep.subs[1].kind, K::kRepetition);
  EXPECT_EQ(bytes(rep.subs[1].subs[0]), "b");
}

TEST(RegexParser, Repetitions) {
  struct Case {
    const char* pattern;
    uint32_t min;
    std::optional<uint32_t> max;
    bool greedy;
  };
  // A max of nullopt means no upper bound. (?U) swaps the meaning of the lazy mark, so a* turns
  // lazy and a*? greedy. Under (?x) the blanks before and inside the braces are skipped. The flag
  // groups leave no node, so the root is still the repetition.
  const Case cases[] = {
      {"a*", 0, std::nullopt, true}, {"a+", 1, std::nullopt, true}, {"a?", 0, 1, true},
      {"a{3}", 3, 3, true},          {"a{2,}", 2, std::nullopt, true}, {"a{2,5}", 2, 5, true},
      {"a{,4}", 0, 4, true},         {"a+?", 1, std::nullopt, false},  {"(?U)a*", 0, std::nullopt, false},
      {"(?U)a*?", 0, std::nullopt, true}, {"(?x)a {2 , 3}", 2, 3, true},
  };
  for (const Case& c : cases) {
    Hir h = parse_ok(c.pattern);
    ASSERT_EQ(h.kind, K::kRepetition) << c.pattern;
    EXPECT_EQ(h.min, c.min) << c.pattern;
    EXPECT_EQ(h.max, c.max) << c.pattern;
    EXPECT_EQ(h.greedy, c.greedy) << c.pattern;
  }
}

TEST(RegexParser, Classes) {
  EXPECT_EQ(parse_ok("[a-cx]").ranges.ranges(), (V{{'a', 'c'}, {'x', 'x'}}));
  // A ']' right after the opening bracket is a literal and doesn't close the class.
  EXPECT_EQ(parse_ok("[]a]").ranges.ranges(), (V{{']', ']'}, {'a', 'a'}}));
  // A '-' just before the closing bracket is a literal too. It comes first in the result because
  // ranges are sorted and 0x2D is below 0x61.
  EXPECT_EQ(parse_ok("[a-]").ranges.ranges(), (V{{'-', '-'}, {'a', 'a'}}));
  // Without the vowels, a is gone and e ends the first run, which leaves b to d at the front.
  EXPECT_EQ(parse_ok("[a-z&&[^aeiou]]").ranges.ranges().front(), (ClassRange{'b', 'd'}));
  EXPECT_EQ(parse_ok("[a-z--b-y]").ranges.ranges(), (V{{'a', 'a'}, {'z', 'z'}}));
  EXPECT_EQ(parse_ok("[[:digit:]x]").ranges.ranges(), (V{{'0', '9'}, {'x', 'x'}}));
  // Negating the full scalar range gives a class with no ranges, which parses without an error.
  EXPECT_EQ(parse_ok("[^\\x00-\\x{10FFFF}]").ranges.ranges(), V{});
  Hir folded = parse_ok("(?i)[a-b]");
  EXPECT_EQ(folded.ranges.ranges(), (V{{'A', 'B'}, {'a', 'b'}}));
  // U+212A, the Kelvin sign, folds to k, so a single letter under (?i) becomes a Unicode class. A
  // digit has no case variants and stays a literal.
  Hir ci = parse_ok("(?i)k");
  ASSERT_EQ(ci.kind, K::kClassUnicode);
  EXPECT_TRUE(ci.ranges.contains(0x212A));
  EXPECT_EQ(parse_ok("(?i)1").kind, K::kLiteral);
  Hir dot = parse_ok(".");
  EXPECT_FALSE(dot.ranges.contains('\n'));
  EXPECT_TRUE(parse_ok("(?s).").ranges.contains('\n'));
  EXPECT_TRUE(parse_ok("\\pL").ranges.contains(0x4E2D));
  EXPECT_FALSE(parse_ok("\\PL").ranges.contains(0x4E2D));
  // The caret inside the braces negates the property, so Greek alpha, U+03B1, must be missing.
  EXPECT_FALSE(parse_ok("\\p{^Greek}").ranges.contains(0x3B1));
  // Scoped flags end with their group.
  Hir scoped = parse_ok("(?i:a)a");
  ASSERT_EQ(scoped.kind, K::kConcat);
  EXPECT_EQ(scoped.subs[0].kind, K::kClassUnicode);
  EXPECT_EQ(scoped.subs[1].kind, K::kLiteral);
  // A flag group without a colon holds until the enclosing group ends, so the a outside is
  // case-sensitive again.
  Hir inner = parse_ok("((?i)a)a");
  EXPECT_EQ(inner.subs[1].kind, K::kLiteral);
}

TEST(RegexParser, UnicodeModeOff) {
  EXPECT_EQ(parse_ok("(?-u)[a-z]").kind, K::kClassBytes);
  EXPECT_EQ(parse_ok("(?-u)\\w").kind, K::kClassBytes);
  EXPECT_EQ(parse_ok("(?-u)a").kind, K::kLiteral);
  // The byte 0xFF occurs in no valid UTF-8. The negated class below is refused as well, since in
  // byte mode it takes in values above 0x7F.
  EXPECT_EQ(parse_err("(?-u)\\xFF"), "pattern can match invalid UTF-8");
  EXPECT_EQ(parse_err("(?-u)[^a]"), "pattern can match invalid UTF-8");
  EXPECT_EQ(parse_err("(?-u)\\pL"), "Unicode not allowed here");
}

TEST(RegexParser, AssertionsAndGroups) {
  // The braces in \b{start} belong to the assertion and are not read as a counted repetition.
  for (const char* p : {"^", "$", "\\A", "\\z", "\\b", "\\B", "\\<", "\\>", "\\b{start}"}) {
    EXPECT_EQ(parse_ok(p).kind, K::kLook) << p;
  }
  EXPECT_EQ(parse_ok("(a)").kind, K::kCapture);
  EXPECT_EQ(parse_ok("(?P<x>a)").kind, K::kCapture);
  EXPECT_EQ(parse_ok("(?<x>a)").kind, K::kCapture);
  // A non-capturing group leaves no node of its own, only its content.
  EXPECT_EQ(parse_ok("(?:a)").kind, K::kLiteral);
}

TEST(RegexParser, Errors) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // In "a|*" the second branch is still empty when the operator arrives, so it fails like a
  // leading '*'. D800 is well-formed hexadecimal but a surrogate, hence its separate message.
  const Case cases[] = {
      {"(a", "unclosed group"},
      {"a)", "unopened group"},
      {"*a", "repetition operator missing expression"},
      {"a|*", "repetition operator missing expression"},
      {"[a", "unclosed character class"},
      {"[z-a]", "invalid character class range, the start must be <= the end"},
      {"a{2", "unclosed counted repetition"},
      {"a{x}", "repetition quantifier expects a valid decimal"},
      {"a{3,2}", "invalid repetition count range, the start must be <= the end"},
      {"a\\", "incomplete escape sequence, reached end of pattern prematurely"},
      {"\\q", "unrecognized escape sequence"},
      {"\\1", "backreferences are not supported"},
      {"\\xZZ", "invalid hexadecimal digit"},
      {"\\x{D800}", "hexadecimal literal is not a Unicode scalar value"},
      {"(?z)", "unrecognized flag"},
      {"(?i-)", "dangling flag negation operator"},
      {"(?P<>a)", "empty capture group name"},
      {"(?P<a>x)(?P<a>y)", "duplicate capture group name"},
      {"\\p{NoSuchProperty}", "Unicode property not found"},
      {"[a-\\d]", "invalid range boundary, must be a literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_err(c.pattern), c.message) << c.pattern;
  // Pins the full layout: the pattern indented by four spaces, then a caret under the group's
  // opening parenthesis, not under the end of the pattern.
  const std::string full = parse_regex("(a").error();
  EXPECT_EQ(full, "regex parse error:\n    (a\n    ^\nerror: unclosed group");
}

TEST(RegexParser, NestingLimit) {
  const std::string ok = std::string(250, '(') + "a" + std::string(250, ')');
  EXPECT_TRUE(parse_regex(ok).ok());
  const std::string deep = std::string(251, '(') + "a" + std::string(251, ')');
  EXPECT_EQ(parse_err(deep), "exceed the maximum number of nested parentheses/brackets (250)");
  // Each {1} wraps the whole expression before it in another repetition, so the depth passes the
  // limit without a single parenthesis.
  std::string stacked = "a";
  for (int i = 0; i < 300; ++i) stacked += "{1}";
  EXPECT_EQ(parse_err(stacked), "exceed the maximum number of nested parentheses/brackets (250)");
  const std::string brackets = std::string(300, '[') + "a" + std::string(300, ']');
  EXPECT_EQ(parse_err(brackets), "exceed the maximum number of nested parentheses/brackets (250)");
}

}  // namespace
}  // namespace quillon::regex
