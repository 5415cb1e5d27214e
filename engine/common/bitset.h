// Sets of document ids as bits.
//
// BitSet: a fixed-capacity set of u32 ids held in u64 words, bit (id mod 64)
// of word (id / 64), with the count of members kept up to date. Used for the
// alive documents of a segment (a set bit means alive) and for the live rows
// and term-use sets of merges.
//
// ReadOnlyBitSet: a view of the serialised form of such a set (its words,
// each 8 bytes little-endian, as in delete files) and a maximum value. Bits
// for ids at or above the maximum value, and a trailing partial word, are
// never reported: damaged bytes can give a wrong set but never an id outside
// the segment or a read past the bytes.
//
// Thread safety: BitSet is a plain value. ReadOnlyBitSet and its iterators
// only read, so one view may be shared; each iterator belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillon {

class BitSetIter;
class ReadOnlyBitSet;

class BitSet {
 public:
  // An empty set with room for the ids 0 to max_value - 1 (ceil(max_value /
  // 64) zero words; none for 0).
  static BitSet with_max_value(uint32_t max_value);
  // Every id below max_value set; the bits above it in the last word clear.
  static BitSet with_max_value_and_full(uint32_t max_value);

  // REQUIRES: el < max_value() (else the thread stops).
  void insert(uint32_t el);
  void remove(uint32_t el);
  // False for ids at or above max_value().
  bool contains(uint32_t el) const;

  // The number of members.
  uint64_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  std::span<const uint64_t> words() const { return words_; }

  // Keeps only the members that `other` also holds (word by word) and
  // recounts.
  void intersect_update(const ReadOnlyBitSet& other);

  // Appends the words, each 8 bytes little-endian.
  void serialize_words(std::vector<uint8_t>& out) const;

  // The members in increasing order. The set must outlive the iterator and
  // not change while it is used.
  BitSetIter iter() const;

 private:
  BitSet(uint32_t max_value, std::vector<uint64_t> words, uint64_t len)
      : max_value_(max_value), words_(std::move(words)), len_(len) {}

  uint32_t max_value_ = 0;
  std::vector<uint64_t> words_;
  uint64_t len_ = 0;
};

class BitSetIter {
 public:
  explicit BitSetIter(const BitSet& set);
  // The next member, or none at the end (and on every call after it).
  std::optional<uint32_t> next();

 private:
  std::span<const uint64_t> words_;
  size_t next_word_ = 0;
  uint64_t base_ = 0;  // the id of bit 0 of cur_
  uint64_t cur_ = 0;   // the members of the current word not yet returned
};

class ReadOnlyBitSetIter;

class ReadOnlyBitSet {
 public:
  // A view of `bytes` read as little-endian u64 words; a trailing partial
  // word is ignored. The bytes must stay valid while the view or one of its
  // iterators lives; pass their owner as `owner` to have the view keep it.
  ReadOnlyBitSet(std::span<const uint8_t> bytes, uint32_t max_value,
                 std::shared_ptr<const void> owner = nullptr)
      : bytes_(bytes), max_value_(max_value), owner_(std::move(owner)) {}

  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return bytes_.size() / 8; }
  // Word i with the bits for ids at or above max_value() cleared.
  // REQUIRES: i < num_words().
  uint64_t word(size_t i) const;
  bool contains(uint32_t doc) const;
  // The number of members (set bits below max_value()).
  uint64_t len() const;

  ReadOnlyBitSetIter iter() const;

 private:
  std::span<const uint8_t> bytes_;
  uint32_t max_value_;
  std::shared_ptr<const void> owner_;
};

// The members of a ReadOnlyBitSet in increasing order. Skipping counts set
// bits word by word, so it never visits the skipped ids one by one.
class ReadOnlyBitSetIter {
 public:
  explicit ReadOnlyBitSetIter(ReadOnlyBitSet set) : set_(std::move(set)) {}

  std::optional<uint32_t> next();
  // Drops the next k members (fewer when the set runs out first).
  void skip(size_t k);
  // The member after the next n ones: skip(n), then next().
  std::optional<uint32_t> nth(size_t n) {
    skip(n);
    return next();
  }

 private:
  // Moves to the next word with members; false when there is none.
  bool load_next_word();

  ReadOnlyBitSet set_;
  size_t next_word_ = 0;
  uint64_t base_ = 0;
  uint64_t cur_ = 0;
};

}  // namespace quillon
