/*
 * Tests the owning bit set and the read-only view over serialised words, mostly by draining their
 * iterators and comparing the ids with a known list. Fixed cases cover word boundaries, capacity
 * limits, byte order and bytes that are too long or too short for the maximum. Random cases
 * compare the set with a std::set, and the skipping iterator with plain iteration.
 */
#include "engine/common/bitset.h"

#include <gtest/gtest.h>

#include <bit>
#include <initializer_list>
#include <random>
#include <set>
#include <vector>

#include "engine/common/panic.h"

namespace quillon {
namespace {

// Takes the iterator by value and runs it to its end, so a caller that passes a copy keeps its own
// position.
std::vector<uint32_t> drain(BitSetIter it) {
  std::vector<uint32_t> out;
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

std::vector<uint32_t> drain(ReadOnlyBitSetIter it) {
  std::vector<uint32_t> out;
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// Writes the byte layout by hand, so the view tests do not depend on serialize_words being right.
std::vector<uint8_t> le_words(std::initializer_list<uint64_t> words) {
  std::vector<uint8_t> out;
  for (uint64_t w : words) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  return out;
}

// The sizes sit on both sides of each word boundary: 64 ids fill one word exactly, and 65 need a
// second.
TEST(BitSetTest, Shapes) {
  const struct {
    uint32_t max_value;
    size_t words;
  } cases[] = {{0, 0}, {1, 1}, {63, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_value);
    const BitSet empty = BitSet::with_max_value(c.max_value);
    EXPECT_EQ(empty.words().size(), c.words);
    EXPECT_EQ(empty.len(), 0u);
    EXPECT_EQ(empty.max_value(), c.max_value);

    const BitSet full = BitSet::with_max_value_and_full(c.max_value);
    EXPECT_EQ(full.words().size(), c.words);
    EXPECT_EQ(full.len(), c.max_value);
    std::vector<uint32_t> all(c.max_value);
    for (uint32_t i = 0; i < c.max_value; ++i) all[i] = i;
    EXPECT_EQ(drain(full.iter()), all);
    // No bit at or above the capacity is set, so a popcount of the words
    // agrees with the count.
    uint64_t pop = 0;
    for (uint64_t w : full.words()) pop += static_cast<uint64_t>(std::popcount(w));
    EXPECT_EQ(pop, c.max_value);
  }
}

TEST(BitSetTest, InsertRemoveKeepTheCount) {
  // 200 ids take four words, which have bits for ids up to 255. Id 200 therefore has a bit behind
  // it, and only the bound check makes contains() false.
  BitSet s = BitSet::with_max_value(200);
  s.insert(3);
  // A repeated insert must not count twice: four calls leave three members.
  s.insert(3);
  s.insert(64);
  s.insert(199);
  EXPECT_EQ(s.len(), 3u);
  EXPECT_TRUE(s.contains(3));
  EXPECT_TRUE(s.contains(64));
  EXPECT_FALSE(s.contains(65));
  EXPECT_FALSE(s.contains(200));  // beyond the capacity: not a member
  EXPECT_FALSE(s.contains(UINT32_MAX));
  s.remove(4);  // not a member: the count stays
  EXPECT_EQ(s.len(), 3u);
  s.remove(64);
  s.remove(64);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_EQ(drain(s.iter()), (std::vector<uint32_t>{3, 199}));

  // A copy has its own words and count, so a change to it does not reach the original.
  BitSet copy = s;
  copy.insert(10);
  EXPECT_EQ(copy.len(), 3u);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_FALSE(s.contains(10));
}

TEST(BitSetTest, OutOfCapacityIsABrokenInvariant) {
  // With a capacity of 64 there is just one word, so id 64 would index past the end if the
  // assertion did not stop it.
  BitSet s = BitSet::with_max_value(64);
  EXPECT_THROW(s.insert(64), Panic);
  EXPECT_THROW(s.remove(64), Panic);
  BitSet none = BitSet::with_max_value(0);
  EXPECT_THROW(none.insert(0), Panic);
  // Asking about an id outside the capacity is allowed and gives false; only changing one panics.
  EXPECT_FALSE(none.contains(0));
  EXPECT_EQ(none.iter().next(), std::nullopt);
}

TEST(BitSetTest, RandomSetsAgreeWithAReferenceAndSerialise) {
  // A fixed seed repeats the same draws on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  for (uint32_t max_value : {1u, 63u, 64u, 65u, 1000u, 4096u}) {
    SCOPED_TRACE(max_value);
    // Starts full and removes about twice as often as it inserts, so both calls meet members and
    // non-members.
    BitSet s = BitSet::with_max_value_and_full(max_value);
    std::set<uint32_t> ref;
    for (uint32_t i = 0; i < max_value; ++i) ref.insert(i);
    // The upper end is max_value - 1, so a maximum of 0 must not be added to the list above.
    std::uniform_int_distribution<uint32_t> pick(0, max_value - 1);
    for (uint32_t i = 0; i < max_value; ++i) {
      const uint32_t d = pick(rng);
      if (rng() % 3 == 0) {
        s.insert(d);
        ref.insert(d);
      } else {
        s.remove(d);
        ref.erase(d);
      }
    }
    EXPECT_EQ(s.len(), ref.size());
    const std::vector<uint32_t> members(ref.begin(), ref.end());
    EXPECT_EQ(drain(s.iter()), members);

    std::vector<uint8_t> bytes;
    s.serialize_words(bytes);
    ASSERT_EQ(bytes.size(), s.words().size() * 8);
    // Word w, byte k holds bits 8k to 8k + 7 of the word.
    for (uint32_t d = 0; d < max_value; ++d) {
      // Little-endian words make the bytes one run of bits: id 70 is bit 6 of word 1, and so bit 6
      // of byte 8.
      EXPECT_EQ((bytes[d / 8] >> (d % 8)) & 1, ref.count(d) ? 1 : 0) << d;
    }
    const ReadOnlyBitSet view(bytes, max_value);
    EXPECT_EQ(view.len(), ref.size());
    EXPECT_EQ(drain(view.iter()), members);
    // The last word has at most 63 spare bits, so going 70 ids past the maximum also asks for ids
    // that have no word.
    for (uint32_t d = 0; d < max_value + 70; ++d) EXPECT_EQ(view.contains(d), ref.count(d) == 1) << d;
  }
}

TEST(BitSetTest, SerialisedWordsAreLittleEndian) {
  BitSet s = BitSet::with_max_value(70);
  s.insert(0);
  s.insert(9);
  s.insert(63);
  s.insert(64);
  std::vector<uint8_t> bytes = {0xAA};  // appends after what is there
  s.serialize_words(bytes);
  // Ids 0 and 9 set the low bits of the first two bytes, 63 the top bit of the eighth, and 64
  // starts the second word.
  const std::vector<uint8_t> expected = {0xAA, 0x01, 0x02, 0, 0, 0, 0, 0, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
}

TEST(BitSetTest, IntersectUpdate) {
  BitSet s = BitSet::with_max_value_and_full(130);
  // Other: documents 1, 64 and 129 alive, plus garbage above its maximum.
  const auto bytes = le_words({0b10, 1, 0b10 | ~uint64_t{0} << 3});
  // The third word holds bit 1, which is id 129, and every bit from 3 up, which is 131 and above
  // and is masked off.
  s.intersect_update(ReadOnlyBitSet(bytes, 130));
  EXPECT_EQ(drain(s.iter()), (std::vector<uint32_t>{1, 64, 129}));
  EXPECT_EQ(s.len(), 3u);
  // A shorter other set clears the words it lacks.
  s.intersect_update(ReadOnlyBitSet(le_words({~uint64_t{0}}), 130));
  // The other set had one word of all ones: id 1 stays, while 64 and 129 lie in words it lacks.
  EXPECT_EQ(drain(s.iter()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(s.len(), 1u);
}

TEST(ReadOnlyBitSetTest, MaximumValueAndPartialWord) {
  // One word 0b1010 with maximum 3 holds only 1: 3 is at the maximum.
  const auto one_word = le_words({0b1010});
  EXPECT_EQ(drain(ReadOnlyBitSet(one_word, 3).iter()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(ReadOnlyBitSet(one_word, 3).len(), 1u);
  EXPECT_FALSE(ReadOnlyBitSet(one_word, 3).contains(3));
  EXPECT_EQ(drain(ReadOnlyBitSet(one_word, 4).iter()), (std::vector<uint32_t>{1, 3}));

  // A trailing partial word is never read, whatever the maximum says.
  auto bytes = le_words({0b1});
  // Eleven bytes make one whole word. Id 64 would be the first bit of the three extra bytes and is
  // below the maximum, yet it must not be found.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});
  const ReadOnlyBitSet partial(bytes, 1'000);
  EXPECT_EQ(partial.num_words(), 1u);
  EXPECT_EQ(drain(partial.iter()), (std::vector<uint32_t>{0}));
  EXPECT_EQ(partial.len(), 1u);
  EXPECT_FALSE(partial.contains(64));
  EXPECT_FALSE(partial.contains(999));

  // Two bytes would cover 16 ids, but without a whole word the view is empty.
  const std::vector<uint8_t> short_bytes = {0xFF, 0xFF};
  EXPECT_EQ(ReadOnlyBitSet(short_bytes, 16).iter().next(), std::nullopt);
  EXPECT_EQ(ReadOnlyBitSet({}, 0).iter().next(), std::nullopt);
}

TEST(ReadOnlyBitSetTest, ExtraWordsBeyondTheMaximumAreIgnored) {
  const auto bytes = le_words({~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}});
  // The first word gives 64 members and the second six, ids 64 to 69. The third lies wholly above
  // the maximum and reads as 0.
  const ReadOnlyBitSet s(bytes, 70);
  EXPECT_EQ(s.len(), 70u);
  const auto members = drain(s.iter());
  ASSERT_EQ(members.size(), 70u);
  EXPECT_EQ(members.back(), 69u);
  EXPECT_EQ(s.word(2), 0u);
}

TEST(ReadOnlyBitSetTest, KeepsItsOwnerAlive) {
  auto owner = std::make_shared<std::vector<uint8_t>>(le_words({0b101}));
  // The temporary view is gone after this statement. The iterator has its own copy of the view,
  // and with it a share of the owner, so the bytes outlive owner.reset().
  ReadOnlyBitSetIter it = ReadOnlyBitSet(*owner, 64, owner).iter();
  std::weak_ptr<std::vector<uint8_t>> weak = owner;
  owner.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(drain(std::move(it)), (std::vector<uint32_t>{0, 2}));
}

TEST(ReadOnlyBitSetTest, SkipAndNthAgreeWithPlainIteration) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 50; ++round) {
    const size_t num_words = rng() % 6;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < num_words; ++i) {
      // Dense, sparse and empty words.
      uint64_t w = rng();
      // Each extra random mask halves the set bits, leaving about one in eight.
      if (i % 3 == 1) w &= rng() & rng();
      if (rng() % 4 == 0) w = 0;
      for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    // The maximum may fall inside the words or up to 9 ids past them, and can be 0, so views with
    // no members come up too.
    const uint32_t max_value = static_cast<uint32_t>(rng() % (num_words * 64 + 10));
    const ReadOnlyBitSet set(bytes, max_value);
    const std::vector<uint32_t> all = drain(set.iter());
    EXPECT_EQ(all.size(), set.len());

    // Goes past the last member to check that nth() gives nothing there.
    for (size_t n = 0; n <= all.size() + 2; ++n) {
      auto it = set.iter();
      const auto got = it.nth(n);
      if (n < all.size()) {
        ASSERT_EQ(got, all[n]) << n;
        // The iterator goes on right after the n-th member.
        EXPECT_EQ(drain(std::move(it)), std::vector<uint32_t>(all.begin() + static_cast<long>(n) + 1, all.end()));
      } else {
        EXPECT_EQ(got, std::nullopt) << n;
      }
    }
    // Skips in uneven steps mixed with single steps.
    auto it = set.iter();
    size_t pos = 0;
    while (pos < all.size()) {
      // Steps run from 0 to 69, so one skip may do nothing or cross a whole word of 64 members.
      const size_t k = rng() % 70;
      it.skip(k);
      // pos counts the members passed; once it reaches the end, the skip has used up the set and
      // next() must give nothing.
      pos += k;
      const auto got = it.next();
      if (pos < all.size()) {
        ASSERT_EQ(got, all[pos]);
        ++pos;
      } else {
        EXPECT_EQ(got, std::nullopt);
      }
    }
    EXPECT_EQ(it.next(), std::nullopt);
  }
}

}  // namespace
}  // namespace quillon
