/*
 * Compares the split with encode_utf8, once against a fixed list for all scalars and then on 300
 * ranges from a fixed seed. Matches are counted, so an overlap (2) fails just as a gap (0) does.
 */
#include "engine/fst/regex/utf8_sequences.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/common/utf8.h"

namespace quillon::regex {
namespace {

int count_matching(const std::vector<Utf8Sequence>& seqs, uint32_t c) {
  uint8_t bytes[4];
  const int n = static_cast<int>(encode_utf8(c, bytes));
  int hits = 0;
  for (const auto& s : seqs) {
    if (s.len != n) continue;
    bool ok = true;
    for (int i = 0; i < n; ++i) ok = ok && s.ranges[i].start <= bytes[i] && bytes[i] <= s.ranges[i].end;
    hits += ok;
  }
  return hits;
}

// len serves as the write index and ends as the count; more than four ranges would overrun the
// array.
Utf8Sequence seq(std::initializer_list<Utf8Range> ranges) {
  Utf8Sequence s;
  for (const auto& r : ranges) s.ranges[s.len++] = r;
  return s;
}

TEST(Utf8Sequences, WholeScalarRange) {
  // Narrowed second bytes mark the limits: E0 and F0 start late to exclude overlong forms, ED
  // stops at 9F before the surrogates, and F4 stops at 8F for 0x10FFFF.
  const std::vector<Utf8Sequence> expected = {
      seq({{0x00, 0x7F}}),
      seq({{0xC2, 0xDF}, {0x80, 0xBF}}),
      seq({{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}),
      seq({{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}),
      seq({{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}),
      seq({{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}),
      seq({{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}),
      seq({{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}),
      seq({{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}),
  };
  EXPECT_EQ(utf8_sequences(0, 0x10FFFF), expected);
}

TEST(Utf8Sequences, EveryValueOfTheRangeExactlyOnce) {
  std::mt19937 rng(1);
  const uint32_t edges[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  for (int round = 0; round < 300; ++round) {
    // The first 100 rounds start at an edge or up to two above it. About a quarter of all rounds
    // use a short range, at most 70 wide.
    uint32_t a = round < 100 ? edges[rng() % 10] + rng() % 3 : rng() % 0x110000;
    uint32_t b = rng() % 4 == 0 ? a + rng() % 70 : rng() % 0x110000;
    a = std::min<uint32_t>(a, 0x10FFFF);
    b = std::min<uint32_t>(b, 0x10FFFF);
    if (a > b) std::swap(a, b);
    const auto seqs = utf8_sequences(a, b);
    // An empty result is right only if the whole range lies among the surrogates.
    ASSERT_FALSE(seqs.empty() && !(a >= 0xD800 && b <= 0xDFFF));
    for (int k = 0; k < 400; ++k) {
      const uint32_t c = k < 200 ? a + rng() % (b - a + 1) : rng() % 0x110000;
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      EXPECT_EQ(count_matching(seqs, c), (c >= a && c <= b) ? 1 : 0) << std::hex << a << "-" << b << " " << c;
    }
    // When a is 0, a - 1 wraps to 0xFFFFFFFF and the check below skips it.
    for (uint32_t c : {a - 1, a, b, b + 1}) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
      EXPECT_EQ(count_matching(seqs, c), (c >= a && c <= b) ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace quillon::regex
