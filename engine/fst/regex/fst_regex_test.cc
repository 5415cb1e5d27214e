/*
 * Checks FstRegex from four sides: fixed examples, refused patterns, a slow reference matcher, and
 * a search over a real FST. The helper matches() drives the automaton one byte at a time and is
 * the yardstick for the fixed examples and for the expected keys of the streaming test. For the
 * reference check, random_pattern() writes a pattern, parse_regex() gives its tree, and ends()
 * walks that tree without any automaton, so that two independent answers can be compared. The
 * random generators have fixed seeds.
 */
#include "engine/fst/regex/fst_regex.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "engine/fst/fst_builder.h"
#include "engine/fst/fst_stream.h"
#include "engine/fst/regex/regex_parser.h"

namespace quillon {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so do
// not fit a function that returns one.
FstRegex compile_ok(std::string_view pattern) {
  auto r = FstRegex::create(pattern);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

// If the pattern compiles after all, the result is "", so a caller that compares with a message
// fails too and shows which text was expected.
std::string error_of(std::string_view pattern) {
  auto r = FstRegex::create(pattern);
  EXPECT_FALSE(r.ok()) << pattern;
  return r.ok() ? "" : r.error().to_string();
}

// Steps the automaton over the bytes of s, not its characters. The loop variable is unsigned so
// that bytes from 0x80 up stay positive. For an empty s the start state alone decides.
bool matches(const FstRegex& re, std::string_view s) {
  FstRegex::State st = re.start();
  for (unsigned char b : s) {
    st = re.accept(st, b);
    // Leaving early puts can_match() under test as well: if it gave up on a state that still leads
    // to a match, the strings expected to match would fail here.
    if (!re.can_match(st)) return false;
  }
  return re.is_match(st);
}

TEST(FstRegex, IsAnchoredAtBothEnds) {
  const FstRegex abc = compile_ok("abc");
  EXPECT_TRUE(matches(abc, "abc"));
  for (const char* s : {"xabc", "abcx", "ab", ""}) EXPECT_FALSE(matches(abc, s)) << s;
  const FstRegex empty = compile_ok("");
  EXPECT_TRUE(matches(empty, ""));
  EXPECT_FALSE(matches(empty, "a"));
  // Complementing the full range leaves a class with no members. Unlike the empty pattern above,
  // it matches nothing, not even "".
  EXPECT_FALSE(matches(compile_ok("[^\\x00-\\x{10FFFF}]"), ""));
}

TEST(FstRegex, RefusedPatterns) {
  EXPECT_EQ(error_of("a+?"), "Lazy reptition operators such as '+?' are not allowed.");
  for (const char* p : {"^a", "a$", "\\bword"}) {
    EXPECT_EQ(error_of(p), "Empty match operators are not allowed (hopefully temporary).") << p;
  }
  // The parser accepts this one, as the range ends at 'z', below 0x80, and hands back a byte
  // class. The refusal comes from the later step that compiles the tree.
  EXPECT_EQ(error_of("(?-u)[a-z]"), "Byte literals are not allowed.");
  // Two separate limits. The first pattern needs 2^11 = 2048 automaton states; the second repeats
  // a large Unicode class 1000 times and runs into the byte limit of 10 * 1024 * 1024.
  EXPECT_EQ(error_of("[ab]*a[ab]{10}"), "Compiled regex exceeds size limit of 1000 states");
  EXPECT_EQ(error_of("\\w{1000}"), "Compiled regex exceeds size limit of 10485760 bytes");
  auto parse = FstRegex::create("(a");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind(), FstRegexError::Kind::kParseFailed);
  EXPECT_NE(parse.error().to_string().find("unclosed group"), std::string::npos);
}

TEST(FstRegex, StateLimitIsAThousand) {
  // [ab]*a[ab]{n} needs 2^(n+1) states: n = 8 fits (512), n = 9 does not.
  EXPECT_LE(compile_ok("[ab]*a[ab]{8}").dfa().num_states(), 1000u);
  // 2^10 = 1024 states, only 24 over the limit, so together with the line above this pins the
  // limit closely.
  EXPECT_EQ(error_of("[ab]*a[ab]{9}"), "Compiled regex exceeds size limit of 1000 states");
}

TEST(FstRegex, NonAsciiClassesMatchTheirEncodingsOnly) {
  // é is C3 A9, ñ is C3 B1, ü is C3 BC and ý is C3 BD. They share the lead byte, so only the
  // second byte separates a match from a miss, and ý lies just one past the end.
  const FstRegex re = compile_ok("[é-ü]");
  EXPECT_TRUE(matches(re, "é"));
  EXPECT_TRUE(matches(re, "ü"));
  EXPECT_TRUE(matches(re, "ñ"));
  EXPECT_FALSE(matches(re, "e"));
  EXPECT_FALSE(matches(re, "ý"));
  EXPECT_FALSE(matches(re, "\xC3"));  // a lone lead byte
  EXPECT_FALSE(matches(re, "\xC3\xA9\xA9"));
  const FstRegex han = compile_ok("\\p{Han}+");
  EXPECT_TRUE(matches(han, "中文"));
  EXPECT_FALSE(matches(han, "中a"));
  const FstRegex ci = compile_ok("(?i)straße");
  // Simple case folding maps one code point to one code point, so ß never becomes "ss".
  EXPECT_TRUE(matches(ci, "STRAßE"));
  EXPECT_TRUE(matches(ci, "strasse") == false);
}

// A reference matcher straight over the parsed tree: the set of positions
// where `h` can end when it starts at `i`.
std::set<size_t> ends(const regex::Hir& h, const std::string& s, size_t i) {
  using K = regex::Hir::Kind;
  // Returning all end positions, rather than the first or longest one, is what lets the callers
  // try every way to split the string. An empty set means no match from i.
  switch (h.kind) {
    case K::kEmpty:
      return {i};
    case K::kLiteral:
      if (s.compare(i, h.bytes.size(), std::string(h.bytes.begin(), h.bytes.end())) == 0) return {i + h.bytes.size()};
      return {};
    case K::kClassUnicode: {
      if (i >= s.size()) return {};
      // Test strings are ASCII or two-byte UTF-8.
      const auto b0 = static_cast<unsigned char>(s[i]);
      uint32_t c = b0;
      size_t n = 1;
      if (b0 >= 0xC0 && i + 1 < s.size()) {
        // For é, C3 A9, this gives (0x03 << 6) | 0x29 = 0xE9, the code point that the class ranges
        // are written in.
        c = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
        n = 2;
      } else if (b0 >= 0x80) {
        // Reached by a continuation byte, or by a lead byte that ends the string: no character
        // starts here.
        return {};
      }
      if (h.ranges.contains(c)) return {i + n};
      return {};
    }
    case K::kCapture:
      return ends(h.subs[0], s, i);
    case K::kConcat: {
      // Holds the positions reachable after the parts handled so far. With "(a|ab)" first and the
      // string "abb" it becomes {1, 2}, and the next part is tried from both.
      std::set<size_t> cur = {i};
      for (const auto& sub : h.subs) {
        std::set<size_t> next;
        for (size_t p : cur) {
          auto e = ends(sub, s, p);
          next.insert(e.begin(), e.end());
        }
        cur = std::move(next);
      }
      return cur;
    }
    case K::kAlternation: {
      std::set<size_t> out;
      for (const auto& sub : h.subs) {
        auto e = ends(sub, s, i);
        out.insert(e.begin(), e.end());
      }
      return out;
    }
    case K::kRepetition: {
      // cur holds the ends after exactly k copies, while all gathers the ends for each allowed
      // count.
      std::set<size_t> all, cur = {i};
      for (uint32_t k = 0;; ++k) {
        if (k >= h.min) all.insert(cur.begin(), cur.end());
        if (h.max && k == *h.max) break;
        std::set<size_t> next;
        for (size_t p : cur) {
          auto e = ends(h.subs[0], s, p);
          next.insert(e.begin(), e.end());
        }
        if (next.empty()) break;
        // Without this an inner part that can match nothing would go on for ever. For "(a*)*" on
        // "a", the first round finds {0, 1}; the second finds the same set, adds nothing and
        // stops.
        if (k + 1 >= h.min && std::includes(all.begin(), all.end(), next.begin(), next.end())) break;
        if (k > s.size() + h.min + 2) break;
        cur = std::move(next);
      }
      return all;
    }
    // Anchors and byte classes end up here. random_pattern() writes neither, so reaching this is a
    // test failure.
    default:
      ADD_FAILURE() << "unexpected node";
      return {};
  }
}

std::string random_pattern(std::mt19937& rng, int depth) {
  // Beyond depth 3 only picks 0 to 3 remain, which do not recurse, so the generation ends.
  const int pick = static_cast<int>(rng() % (depth > 3 ? 4 : 10));
  switch (pick) {
    case 0:
    case 1:
      return std::string(1, "abc"[rng() % 3]);
    case 2:
      return rng() % 2 ? "[ab]" : (rng() % 2 ? "[^a]" : ".");
    case 3:
      // "(?i)" has no group of its own, so it also folds the letters that follow up to the end of
      // the enclosing group.
      return rng() % 2 ? "é" : "(?i)B";
    case 4:
    case 5:
      return random_pattern(rng, depth + 1) + random_pattern(rng, depth + 1);
    case 6:
      return "(" + random_pattern(rng, depth + 1) + "|" + random_pattern(rng, depth + 1) + ")";
    case 7:
      return "(" + random_pattern(rng, depth + 1) + ")" + std::string(1, "*+?"[rng() % 3]);
    case 8: {
      const int lo = static_cast<int>(rng() % 3);
      // hi is lo plus 0 to 2, so the range is never reversed and the parser has no cause to refuse
      // it.
      const int hi = lo + static_cast<int>(rng() % 3);
      return "(?:" + random_pattern(rng, depth + 1) + "){" + std::to_string(lo) +
             (rng() % 3 == 0 ? "," : "," + std::to_string(hi)) + "}";
    }
    default:
      return "(" + random_pattern(rng, depth + 1) + ")";
  }
}

TEST(FstRegex, DfaAgreesWithAReferenceMatcher) {
  std::mt19937 rng(3);
  static const char* const parts[] = {"a", "b", "c", "é", "B", "x"};
  int compared = 0, matched = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string p = random_pattern(rng, 0);
    auto re = FstRegex::create(p);
    // Random patterns are valid by construction, so outgrowing the automaton limit is the one
    // error tolerated.
    if (!re.ok()) {
      EXPECT_EQ(re.error().kind(), FstRegexError::Kind::kDfaTooLarge) << p;
      continue;
    }
    auto hir = regex::parse_regex(p);
    ASSERT_TRUE(hir.ok());
    for (int i = 0; i < 60; ++i) {
      std::string s;
      const int len = static_cast<int>(rng() % 7);
      for (int j = 0; j < len; ++j) s += parts[rng() % 6];
      const auto e = ends(hir.value(), s, 0);
      // ends() starts at 0 and reports prefixes too, so a match of the whole string means that its
      // length is among the ends.
      EXPECT_EQ(matches(re.value(), s), e.count(s.size()) > 0) << p << " on " << s;
      ++compared;
      matched += matches(re.value(), s);
    }
  }
  // Each compiled pattern adds 60 comparisons, so at least 167 of the 300 must compile. This keeps
  // the test from passing because most patterns were skipped.
  EXPECT_GT(compared, 10000);
  EXPECT_GT(matched, 500);  // the oracle is exercised on both answers
}

TEST(FstRegex, DebugDump) {
  const FstRegex re = compile_ok("a");
  // Instructions come first, then the automaton states with the instructions they hold. Bytes are
  // in hex, 61 being 'a', and the state holding the Match instruction carries the star.
  EXPECT_EQ(re.fmt(),
            "Regex(\"a\")\n"
            "000 RANGE 61-61\n"
            "001 Match\n"
            "------------\n"
            "000  [0]\n"
            "000   61 => 1\n"
            "001* [1]\n");
  const FstRegex alt = compile_ok("a|\"");
  const std::string dump = alt.fmt();
  EXPECT_EQ(dump.substr(0, dump.find('\n')), "Regex(\"a|\\\"\")");
  // SPLIT tries instructions 1 and 3, the two branches; JUMP 4 takes the first branch past the
  // second to the shared Match.
  EXPECT_NE(dump.find("\n000 SPLIT 1, 3\n001 RANGE 61-61\n002 JUMP 4\n003 RANGE 22-22\n004 Match\n------------\n"),
            std::string::npos);
}

TEST(FstRegex, StreamsAFstThroughTheAutomaton) {
  std::map<std::string, uint64_t> keys;
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string k;
    const int len = 1 + static_cast<int>(rng() % 8);
    static const char* const parts[] = {"a", "b", "c", "d", "é"};
    for (int j = 0; j < len; ++j) k += parts[rng() % 5];
    // Repeated random keys collapse here, and the map later hands them to the builder sorted by
    // byte value.
    keys[k] = 0;
  }
  uint64_t ord = 0;
  auto b = FstMemoryBuilder::create({});
  for (auto& [k, v] : keys) {
    v = ord++;
    ASSERT_TRUE(b->insert(k, v).ok());
  }
  auto bytes = std::move(b.value()).finish();
  FstMap map(Fst::open(OwnedBytes::from_vec(bytes.value())).value());
  for (const char* p : {"a[bc]*d", "(ab)+", "[^a].*", "é?c+", ".{7}", "[a-d]*é"}) {
    auto re = FstRegex::create(p);
    ASSERT_TRUE(re.ok()) << p;
    auto shared = std::make_shared<const FstRegex>(std::move(re).value());
    auto stream = map.search(shared).open_stream();
    ASSERT_TRUE(stream.ok());
    std::vector<std::pair<std::string, uint64_t>> got, expected;
    while (true) {
      auto item = stream->next();
      ASSERT_TRUE(item.ok());
      // A result that is ok but holds no item marks the end of the stream.
      if (!item.value()) break;
      got.emplace_back(std::string(item.value()->key.begin(), item.value()->key.end()), item.value()->value);
    }
    for (const auto& [k, v] : keys) {
      if (matches(*shared, k)) expected.emplace_back(k, v);
    }
    // expected was filled in map order, so this compares the order of the keys as well as keys and
    // values.
    EXPECT_EQ(got, expected) << p;
    EXPECT_FALSE(expected.empty()) << p;
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Query text is user input: any pattern either compiles or fails with an
// error, never a crash, a stop or a hang.
TEST(FstRegex, ArbitraryPatternsCompileOrFail) {
  // é is here as two separate bytes, so a draw can pick one alone and also produce patterns that
  // are not valid UTF-8.
  static const char alphabet[] = "ab()[]{}|*+?^$\\.-,:<>=!PpdDwWsSxuUibz0129&~# \xc3\xa9";
  std::mt19937 rng(17);
  int compiled = 0;
  for (int round = 0; round < 8000; ++round) {
    std::string p;
    const int len = static_cast<int>(rng() % 14);
    // sizeof counts the terminating NUL; the - 1 keeps it out of the draw.
    for (int i = 0; i < len; ++i) p.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    auto re = FstRegex::create(p);
    if (re.ok()) {
      ++compiled;
      EXPECT_GE(re->dfa().num_states(), 1u);
    } else {
      EXPECT_FALSE(re.error().to_string().empty()) << p;
    }
  }
  EXPECT_GT(compiled, 50);
}

}  // namespace
}  // namespace quillon
