/*
 * Holds which documents of a segment are alive, as a bit set over the bytes of a delete file or
 * over words built in memory. A file body is a 4-byte little-endian document count followed by
 * 8-byte words, and open checks its size before a set is made. The other two makers produce words
 * of the right number themselves and go straight to the constructor.
 */
#include "engine/reader/alive_bitset.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/little_endian.h"
#include "engine/common/panic.h"

namespace quillon {

namespace {

constexpr size_t kCountLen = 4;
constexpr size_t kWordLen = 8;

// Rounds up: 0 gives 0, 64 gives 1 and 65 gives 2. Widening first keeps the + 63 from wrapping
// near the 32-bit limit.
size_t words_needed(uint32_t max_value) { return (static_cast<size_t>(max_value) + 63) / 64; }

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. words_
// has to come before bitset_, which moves the bytes away, and num_alive_ after it.
AliveBitSet::AliveBitSet(OwnedBytes words, uint32_t max_value)
    : words_(words.data(), words.len()),
      max_value_(max_value),
      // The view holds the bytes' owner, so the set, its copies and every
      // iterator over it keep the words mapped.
      bitset_(words_, max_value, std::make_shared<const OwnedBytes>(std::move(words))),
      num_alive_(bitset_.len()) {}

Result<AliveBitSet> AliveBitSet::open(OwnedBytes bytes) {
  // Must precede the read of the count, which needs 4 bytes.
  if (bytes.len() < kCountLen) {
    return DataCorruption::comment_only("Delete file body of " + std::to_string(bytes.len()) +
                                        " bytes is shorter than its 4-byte document count");
  }
  const uint32_t max_value = get_u32_le(bytes.data());
  OwnedBytes words = bytes.slice(kCountLen, bytes.len());
  if (words.len() % kWordLen != 0) {
    return DataCorruption::comment_only("Delete file word area of " + std::to_string(words.len()) +
                                        " bytes is not a whole number of 8-byte words");
  }
  // A shorter area would silently delete the last documents, a longer one
  // could not be intersected with the merger's sets of the same segment.
  if (words.len() / kWordLen != words_needed(max_value)) {
    return DataCorruption::comment_only("Delete file holds " + std::to_string(words.len() / kWordLen) +
                                        " words, but its " + std::to_string(max_value) + " documents need " +
                                        std::to_string(words_needed(max_value)));
  }
  return AliveBitSet(std::move(words), max_value);
}

AliveBitSet AliveBitSet::from_bitset(const BitSet& bitset) {
  std::vector<uint8_t> words;
  bitset.serialize_words(words);
  return AliveBitSet(OwnedBytes::from_vec(std::move(words)), bitset.max_value());
}

std::optional<AliveBitSet> intersect_alive_bitset(const std::optional<AliveBitSet>& left,
                                                  const std::optional<AliveBitSet>& right) {
  // No set means that nothing is deleted, so the other side is already the answer; if both are
  // missing, so is the result.
  if (!left) return right;
  if (!right) return left;
  const ReadOnlyBitSet& a = left->bitset();
  const ReadOnlyBitSet& b = right->bitset();
  // The return type has no room for an error, and sets of different sizes do not describe the same
  // segment.
  if (a.max_value() != b.max_value() || a.num_words() != b.num_words()) {
    panic("alive sets of different sizes cannot be intersected: " + std::to_string(a.max_value()) + " documents in " +
          std::to_string(a.num_words()) + " words and " + std::to_string(b.max_value()) + " documents in " +
          std::to_string(b.num_words()) + " words");
  }
  std::vector<uint8_t> words;
  words.reserve(a.num_words() * kWordLen);
  // A document stays alive only if both sides have it alive: 1011 and 1101 give 1001.
  for (size_t i = 0; i < a.num_words(); ++i) put_u64_le(words, a.word(i) & b.word(i));
  return AliveBitSet(OwnedBytes::from_vec(std::move(words)), a.max_value());
}

}  // namespace quillon
