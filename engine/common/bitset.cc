/*
 * Stores ids as bits of u64 words, in a set that owns its words and in a read-only view over
 * little-endian bytes. The owning set never sets a bit at or above its maximum, so its count and
 * iterator need no mask; the view cannot rely on its bytes and masks each word as it loads it.
 * Both iterators hold a copy of one word, return its lowest set bit and clear it, and move on once
 * the copy is zero.
 */
#include "engine/common/bitset.h"

#include <algorithm>
#include <bit>

#include "engine/common/panic.h"

namespace quillon {

namespace {

// Widens before adding 63, since in 32 bits a maximum near UINT32_MAX would wrap to a tiny count.
size_t num_words_for(uint32_t max_value) { return (static_cast<size_t>(max_value) + 63) / 64; }

// The bits of word `i` that stand for ids below `max_value`.
uint64_t mask_below(size_t i, uint32_t max_value) {
  const uint64_t first = static_cast<uint64_t>(i) * 64;
  if (first >= max_value) return 0;
  const uint64_t room = max_value - first;
  // A full word needs its own case because shifting a u64 by 64 is undefined. For word 1 and
  // maximum 70, room is 6 and the mask is 0x3F.
  return room >= 64 ? ~uint64_t{0} : (uint64_t{1} << room) - 1;
}

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Builds the value from the top byte down, so neither the host's byte order nor the alignment of
  // p matters.
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// Clears the k lowest set bits of `w`. REQUIRES: k < 64.
uint64_t drop_lowest(uint64_t w, size_t k) {
  for (size_t j = 0; j < k; ++j) w &= w - 1;
  return w;
}

}  // namespace

BitSet BitSet::with_max_value(uint32_t max_value) {
  return BitSet(max_value, std::vector<uint64_t>(num_words_for(max_value), 0), 0);
}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  std::vector<uint64_t> words(num_words_for(max_value));
  for (size_t i = 0; i < words.size(); ++i) words[i] = mask_below(i, max_value);
  return BitSet(max_value, std::move(words), max_value);
}

void BitSet::insert(uint32_t el) {
  QUILLON_ASSERT(el < max_value_);
  uint64_t& w = words_[el / 64];
  const uint64_t bit = uint64_t{1} << (el % 64);
  // The count moves only when the bit changes, so inserting a member again leaves it alone.
  if ((w & bit) == 0) ++len_;
  w |= bit;
}

void BitSet::remove(uint32_t el) {
  QUILLON_ASSERT(el < max_value_);
  uint64_t& w = words_[el / 64];
  const uint64_t bit = uint64_t{1} << (el % 64);
  if ((w & bit) != 0) --len_;
  w &= ~bit;
}

bool BitSet::contains(uint32_t el) const {
  // The bound is tested first, as it guards the index into words_.
  return el < max_value_ && (words_[el / 64] >> (el % 64) & 1) != 0;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  uint64_t len = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    // Words that `other` lacks count as empty, so a shorter set clears the rest of this one.
    words_[i] &= i < other.num_words() ? other.word(i) : 0;
    len += static_cast<uint64_t>(std::popcount(words_[i]));
  }
  len_ = len;
}

void BitSet::serialize_words(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + words_.size() * 8);
  for (uint64_t w : words_) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
}

BitSetIter BitSet::iter() const { return BitSetIter(*this); }

BitSetIter::BitSetIter(const BitSet& set) : words_(set.words()) {}

std::optional<uint32_t> BitSetIter::next() {
  while (cur_ == 0) {
    if (next_word_ >= words_.size()) return std::nullopt;
    base_ = static_cast<uint64_t>(next_word_) * 64;
    cur_ = words_[next_word_++];
  }
  const auto bit = static_cast<uint64_t>(std::countr_zero(cur_));
  cur_ &= cur_ - 1;
  return static_cast<uint32_t>(base_ + bit);
}

uint64_t ReadOnlyBitSet::word(size_t i) const {
  QUILLON_ASSERT(i < num_words());
  return load_le64(bytes_.data() + i * 8) & mask_below(i, max_value_);
}

bool ReadOnlyBitSet::contains(uint32_t doc) const {
  const size_t i = doc / 64;
  return i < num_words() && (word(i) >> (doc % 64) & 1) != 0;
}

uint64_t ReadOnlyBitSet::len() const {
  uint64_t n = 0;
  // The bytes may hold more or fewer words than the maximum needs, so the smaller count ends the
  // loop.
  const size_t words = std::min(num_words(), num_words_for(max_value_));
  for (size_t i = 0; i < words; ++i) n += static_cast<uint64_t>(std::popcount(word(i)));
  return n;
}

ReadOnlyBitSetIter ReadOnlyBitSet::iter() const { return ReadOnlyBitSetIter(*this); }

bool ReadOnlyBitSetIter::load_next_word() {
  // Words past max_value hold no members, however long the bytes are.
  const size_t words = std::min(set_.num_words(), num_words_for(set_.max_value()));
  while (next_word_ < words) {
    const size_t i = next_word_++;
    const uint64_t w = set_.word(i);
    if (w != 0) {
      base_ = static_cast<uint64_t>(i) * 64;
      cur_ = w;
      return true;
    }
  }
  cur_ = 0;
  return false;
}

std::optional<uint32_t> ReadOnlyBitSetIter::next() {
  if (cur_ == 0 && !load_next_word()) return std::nullopt;
  const auto bit = static_cast<uint64_t>(std::countr_zero(cur_));
  cur_ &= cur_ - 1;
  return static_cast<uint32_t>(base_ + bit);
}

// Whole words are dropped by their bit count and only the last is trimmed. With words of 3 and 5
// members, skip(4) drops the first and clears one bit of the second. When k equals the word's
// count the word is dropped whole, which keeps k below 64 for drop_lowest.
void ReadOnlyBitSetIter::skip(size_t k) {
  while (k > 0) {
    if (cur_ == 0 && !load_next_word()) return;
    const auto in_word = static_cast<size_t>(std::popcount(cur_));
    if (k < in_word) {
      cur_ = drop_lowest(cur_, k);
      return;
    }
    k -= in_word;
    cur_ = 0;
  }
}

}  // namespace quillon
