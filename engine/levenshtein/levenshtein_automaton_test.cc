/*
 * Checks the automata in three ways: on chosen strings, by a reachability pass over whole
 * transition tables, and on random inputs against a dynamic-programming edit distance. The helpers
 * decode strings to code points, compute the distance there and cap it as the DFA reports it, so
 * both sides can be compared as text. The last test hands DFAs to an FST search and compares the
 * keys that come out. The random generator has a fixed seed, so a failing input turns up again on
 * the next run.
 */
#include "engine/levenshtein/levenshtein_automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/common/utf8.h"
#include "engine/fst/fst_builder.h"
#include "engine/fst/fst_stream.h"

namespace quillon {
namespace {

using Kind = LevenshteinDistance::Kind;

// Steps by the length decode_utf8 returns. A length of zero is recorded as a failure and ends the
// loop, because i would otherwise never move; the characters decoded before it are still returned.
std::vector<uint32_t> chars_of(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = 0;
    const size_t len = decode_utf8(s, i, &c);
    EXPECT_NE(len, 0u) << s;
    if (len == 0) break;
    out.push_back(c);
    i += len;
  }
  return out;
}

// Edit distance over characters: Levenshtein, or with an exchange of two
// adjacent characters as one edit the optimal-string-alignment distance.
uint32_t brute_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, bool transpositions) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
  // column 0 stand for the empty prefix, reached by insertions or deletions alone.
  std::vector<std::vector<uint32_t>> d(a.size() + 1, std::vector<uint32_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const uint32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The exchange builds on d[i - 2][j - 2], from before both characters, so neither is edited
      // again. For "ab" and "ba" the plain edits give d[2][2] = 2, and this step lowers it to
      // d[0][0] + 1 = 1.
      if (transpositions && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// For a prefix automaton this takes the least distance over all prefixes of the input, from the
// empty one up; the full input is counted before the loop. For "helloworld" against "helo" the
// prefix "hello" gives 1.
LevenshteinDistance expected_distance(const std::string& input, const std::string& text, uint8_t max,
                                      bool transpositions, bool prefix) {
  const std::vector<uint32_t> in = chars_of(input);
  const std::vector<uint32_t> t = chars_of(text);
  uint32_t least = brute_distance(in, t, transpositions);
  if (prefix) {
    for (size_t len = 0; len < in.size(); ++len) {
      least = std::min(least, brute_distance({in.begin(), in.begin() + static_cast<ptrdiff_t>(len)}, t,
                                             transpositions));
    }
  }
  // Past the maximum the true distance is discarded: with max 2, distances 3 and 7 both become
  // AtLeast(3), the bound expected of the DFA.
  if (least <= max) return {Kind::kExact, static_cast<uint8_t>(least)};
  return {Kind::kAtLeast, static_cast<uint8_t>(max + 1)};
}

std::string distance_text(LevenshteinDistance d) {
  return (d.kind == Kind::kExact ? "Exact(" : "AtLeast(") + std::to_string(d.value) + ")";
}

bool matches(const LevenshteinDfa& dfa, const std::string& input) { return dfa.is_match(dfa.eval(input)); }

TEST(LevenshteinAutomatonTest, FuzzyQueryCases) {
  const LevenshteinAutomatonBuilder one(1, false);
  const LevenshteinAutomatonBuilder one_t(1, true);
  const LevenshteinAutomatonBuilder two(2, false);

  const LevenshteinDfa house = one.build_dfa("house");
  EXPECT_TRUE(matches(house, "house"));
  // One deletion, one insertion and one replacement, each just within the distance.
  EXPECT_TRUE(matches(house, "hose"));
  EXPECT_TRUE(matches(house, "houses"));
  EXPECT_TRUE(matches(house, "mouse"));
  EXPECT_FALSE(matches(house, "huose"));  // an exchange counts as two edits
  EXPECT_FALSE(matches(house, "housesx"));
  EXPECT_TRUE(matches(one_t.build_dfa("house"), "huose"));
  EXPECT_TRUE(matches(two.build_dfa("house"), "huose"));
  EXPECT_EQ(house.distance(house.eval("hose")), (LevenshteinDistance{Kind::kExact, 1}));
  EXPECT_EQ(house.distance(house.eval("house")), (LevenshteinDistance{Kind::kExact, 0}));

  // A string matches once some prefix of it is within one edit, so "helloworld" passes through
  // "hello", and "helox" through "helo" itself.
  const LevenshteinDfa helo = one.build_prefix_dfa("helo");
  for (const char* hit : {"hello", "helloworld", "help", "helo", "hel", "helox"}) {
    EXPECT_TRUE(matches(helo, hit)) << hit;
  }
  // Each prefix of these is two or more edits from "helo". For "heap" the nearest are "he", "hea"
  // and "heap", all at 2.
  for (const char* miss : {"heap", "he", "hxyz", ""}) EXPECT_FALSE(matches(helo, miss)) << miss;

  // At distance 0 the whole automaton tests equality and the prefix automaton tests "starts with".
  const LevenshteinAutomatonBuilder zero(0, false);
  const LevenshteinDfa exact = zero.build_dfa("abc");
  EXPECT_TRUE(matches(exact, "abc"));
  for (const char* miss : {"ab", "abcd", "abd", "bac", ""}) EXPECT_FALSE(matches(exact, miss)) << miss;
  const LevenshteinDfa starts = zero.build_prefix_dfa("abc");
  for (const char* hit : {"abc", "abcd", "abc\xE4\xB8\xAD"}) EXPECT_TRUE(matches(starts, hit)) << hit;
  for (const char* miss : {"ab", "abd", "xabc"}) EXPECT_FALSE(matches(starts, miss)) << miss;
}

TEST(LevenshteinAutomatonTest, EditsCountCharactersNotBytes) {
  const LevenshteinAutomatonBuilder one(1, true);
  const LevenshteinDfa dfa = one.build_dfa("中文");
  EXPECT_TRUE(matches(dfa, "中"));
  EXPECT_TRUE(matches(dfa, "中国"));     // one character replaced, three bytes
  EXPECT_TRUE(matches(dfa, "文中"));     // an exchanged pair
  EXPECT_TRUE(matches(dfa, "中文𝄞"));    // a four-byte character added
  // One character is replaced and one is missing, so this takes two edits.
  EXPECT_FALSE(matches(dfa, "国"));
  // Before the cut, 中 alone would match at one edit; the unfinished character takes the automaton
  // out of its matching state.
  EXPECT_FALSE(matches(dfa, "中\xE6\x96"));  // a character cut short
  EXPECT_EQ(dfa.distance(dfa.eval("中文")), (LevenshteinDistance{Kind::kExact, 0}));
}

// Bytes that are not UTF-8 never complete a character: a whole automaton
// refuses them, a prefix automaton that has already matched accepts them.
TEST(LevenshteinAutomatonTest, BytesThatAreNotUtf8) {
  const LevenshteinAutomatonBuilder one(1, false);
  const LevenshteinDfa whole = one.build_dfa("é");
  EXPECT_TRUE(matches(whole, "\xE4\xB8\xAD"));    // 中 for é: one edit
  EXPECT_FALSE(matches(whole, "\xC3"));           // cut short
  // These three spell U+0029 in two, three and four bytes where UTF-8 allows only one. Decoded
  // leniently, each would be a single replacement for é and would match.
  EXPECT_FALSE(matches(whole, "\xC0\xA9"));       // overlong
  EXPECT_FALSE(matches(whole, "\xE0\x80\xA9"));   // overlong
  EXPECT_FALSE(matches(whole, "\xF0\x80\x80\xA9"));  // overlong
  // Read as plain bit patterns, this would be U+D800 and the next one U+110000, neither of which
  // UTF-8 may encode.
  EXPECT_FALSE(matches(whole, "\xED\xA0\x80"));   // a surrogate
  EXPECT_FALSE(matches(whole, "\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(matches(whole, "\xFF"));
  // No UTF-8 character begins with this byte, so no continuation can lead to a match and the state
  // must be the dead one.
  EXPECT_EQ(whole.eval("\xFF"), LevenshteinDfa::kDeadState);

  const LevenshteinDfa prefix = LevenshteinAutomatonBuilder(0, false).build_prefix_dfa("ab");
  // The match is settled after "ab" and later bytes cannot undo it. In the next string the bad
  // byte comes before the b, while the match is still open.
  EXPECT_TRUE(matches(prefix, "ab\xFF\xC3"));
  EXPECT_FALSE(matches(prefix, "a\xFF"));
}

// Every state but the dead one can still reach a match, and the dead state
// keeps everything out.
TEST(LevenshteinAutomatonTest, CanMatchIsExact) {
  for (const uint8_t d : {0, 1, 2}) {
    for (const bool transpositions : {false, true}) {
      for (const bool prefix : {false, true}) {
        const LevenshteinAutomatonBuilder builder(d, transpositions);
        // The texts cover the empty string, repeated characters, where one input character fits
        // several positions, and characters of one to four bytes.
        for (const std::string text : {"", "a", "abcab", "é中𝄞x", "aaaa"}) {
          SCOPED_TRACE(text + " d=" + std::to_string(d) + " t=" + std::to_string(transpositions) +
                       " p=" + std::to_string(prefix));
          const LevenshteinDfa dfa = prefix ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
          const size_t n = dfa.num_states();
          // Computes reachability from the transitions alone: matching states are marked first,
          // then each state with a byte leading to a marked one. can_match only compares with the
          // dead state, so this is an independent check of it.
          std::vector<bool> reaches(n, false);
          for (uint32_t s = 0; s < n; ++s) reaches[s] = dfa.is_match(s);
          // One pass is not enough, since a state may lead only to a higher-numbered one that is
          // marked later in the same pass. The loop ends when a pass marks nothing.
          for (bool changed = true; changed;) {
            changed = false;
            for (uint32_t s = 0; s < n; ++s) {
              if (reaches[s]) continue;
              for (uint32_t b = 0; b < 256 && !reaches[s]; ++b) {
                if (reaches[dfa.transition(s, static_cast<uint8_t>(b))]) reaches[s] = changed = true;
              }
            }
          }
          // Equality checks both directions: a live state without a reachable match would make a
          // dictionary walk search in vain, and a dead state with one would lose keys.
          for (uint32_t s = 0; s < n; ++s) EXPECT_EQ(dfa.can_match(s), reaches[s]) << "state " << s;
          for (uint32_t b = 0; b < 256; ++b) {
            EXPECT_EQ(dfa.transition(LevenshteinDfa::kDeadState, static_cast<uint8_t>(b)), LevenshteinDfa::kDeadState);
          }
          EXPECT_FALSE(dfa.is_match(LevenshteinDfa::kDeadState));
        }
      }
    }
  }
}

// Random texts and inputs over ASCII and multi-byte characters against a
// brute-force edit distance, in every configuration.
TEST(LevenshteinAutomatonTest, AgreesWithBruteForceDistance) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "中", "𝄞"};
  // x and ü never occur in a text, so they exercise the class for every other character.
  const std::vector<std::string> extra = {"a", "b", "c", "é", "中", "𝄞", "x", "ü"};
  std::mt19937_64 rng(20240611);
  auto random_string = [&](const std::vector<std::string>& chars, size_t max_len) {
    std::string s;
    const size_t len = rng() % (max_len + 1);
    for (size_t i = 0; i < len; ++i) s += chars[rng() % chars.size()];
    return s;
  };
  // A few random edits of `text`, so that inputs near the text are common.
  auto mutate = [&](const std::string& text) {
    // Each character is kept as its own string, so the edits never split one and the result stays
    // valid UTF-8, which chars_of needs.
    std::vector<std::string> cs;
    for (const uint32_t c : chars_of(text)) {
      std::string one;
      append_utf8(one, c);
      cs.push_back(one);
    }
    const int edits = static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // The position may be one past the end, which only an insertion can use; the other cases
      // check for it and then change nothing.
      const size_t at = cs.empty() ? 0 : rng() % (cs.size() + 1);
      switch (rng() % 4) {
        case 0: cs.insert(cs.begin() + static_cast<ptrdiff_t>(at), extra[rng() % extra.size()]); break;
        case 1: if (at < cs.size()) cs.erase(cs.begin() + static_cast<ptrdiff_t>(at)); break;
        case 2: if (at < cs.size()) cs[at] = extra[rng() % extra.size()]; break;
        case 3: if (at + 1 < cs.size()) std::swap(cs[at], cs[at + 1]); break;
      }
    }
    std::string out;
    for (const auto& c : cs) out += c;
    if (rng() % 4 == 0) out += random_string(extra, 3);  // a tail, for prefix mode
    return out;
  };

  int checked = 0;
  // 60 texts, 3 distances, 2 transposition rules, 2 modes and 80 inputs make 57,600 comparisons.
  for (int round = 0; round < 60; ++round) {
    const std::string text = random_string(alphabet, 7);
    for (const uint8_t d : {0, 1, 2}) {
      for (const bool transpositions : {false, true}) {
        const LevenshteinAutomatonBuilder builder(d, transpositions);
        for (const bool prefix : {false, true}) {
          const LevenshteinDfa dfa = prefix ? builder.build_prefix_dfa(text) : builder.build_dfa(text);
          for (int k = 0; k < 80; ++k) {
            // Every third input is drawn without regard to the text; the others start from it,
            // with up to three edits and sometimes a tail, so they fall on both sides of the
            // limit.
            const std::string input = k % 3 == 0 ? random_string(extra, 9) : mutate(text);
            const LevenshteinDistance want = expected_distance(input, text, d, transpositions, prefix);
            const LevenshteinDistance got = dfa.distance(dfa.eval(input));
            // Compares kind and value, so a wrong distance fails even when match or no match would
            // come out right.
            ASSERT_EQ(distance_text(got), distance_text(want))
                << "text '" << text << "' input '" << input << "' d=" << int{d} << " transpositions=" << transpositions
                << " prefix=" << prefix;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
}

// The automaton drives an FST walk as the term dictionary's search does.
static_assert(FstAutomaton<LevenshteinDfa>);

TEST(LevenshteinAutomatonTest, SelectsTheKeysOfAnFst) {
  // The set hands the keys to the builder in byte order, and the expected lists below follow the
  // same order, with 中国 before 中文.
  const std::set<std::string> keys = {"heap",  "hello", "helloworld", "help",  "hose",   "house",
                                      "houses", "huose", "mouse",     "中文",  "中文字", "中国"};
  auto builder = FstMemoryBuilder::create({});
  ASSERT_TRUE(builder.ok());
  uint64_t ord = 0;
  for (const auto& key : keys) ASSERT_TRUE(builder->insert(key, ord++).ok());
  auto bytes = std::move(builder.value()).finish();
  ASSERT_TRUE(bytes.ok());
  auto fst = Fst::open(OwnedBytes::from_vec(std::move(bytes).value()));
  ASSERT_TRUE(fst.ok());
  const FstMap map(std::move(fst).value());

  // Takes the DFA by value and moves it into the shared pointer, so its tables are not copied.
  auto search = [&](LevenshteinDfa dfa) {
    std::vector<std::string> found;
    auto stream = map.search(std::make_shared<const LevenshteinDfa>(std::move(dfa))).open_stream();
    EXPECT_TRUE(stream.ok());
    while (true) {
      auto item = stream->next();
      EXPECT_TRUE(item.ok());
      // An item without a value marks the end of the stream. An error also ends the loop, after
      // the check above has recorded it.
      if (!item.ok() || !item.value()) break;
      found.emplace_back(item.value()->key.begin(), item.value()->key.end());
    }
    return found;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(search(LevenshteinAutomatonBuilder(1, false).build_dfa("house")), (Keys{"hose", "house", "houses", "mouse"}));
  EXPECT_EQ(search(LevenshteinAutomatonBuilder(1, true).build_dfa("house")),
            (Keys{"hose", "house", "houses", "huose", "mouse"}));
  // "heap" stays out because its nearest prefix is two edits away, while "help" needs one
  // replacement.
  EXPECT_EQ(search(LevenshteinAutomatonBuilder(1, false).build_prefix_dfa("helo")),
            (Keys{"hello", "helloworld", "help"}));
  EXPECT_EQ(search(LevenshteinAutomatonBuilder(0, false).build_prefix_dfa("中文")), (Keys{"中文", "中文字"}));
  // 中国 is one replacement away and 中文字 one insertion.
  EXPECT_EQ(search(LevenshteinAutomatonBuilder(1, false).build_dfa("中文")), (Keys{"中国", "中文", "中文字"}));
}

}  // namespace
}  // namespace quillon
