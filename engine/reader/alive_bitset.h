// AliveBitSet: the documents of one segment that are not deleted.
//
// Component `reader` (the read view of committed segments) owns this file
// and segment_reader.h. It may include the engine components below it:
// common, ownedbytes, directory, schema, index, termdict, postings,
// fieldnorm, columnar and fastfield.
//
// Delete file body (".{opstamp}.del", footer removed):
//   u32 LE max_value      the number of document ids the set covers (the
//                         segment's max_doc)
//   ceil(max_value / 64) u64 LE words
//                         bit d mod 64 of word d div 64 set = document d
//                         alive; bits at or above max_value clear
//
// Decoding distrusts the bytes: a body too short for its count, a word area
// that is not a whole number of words, or one that does not hold exactly the
// words max_value needs is DataCorruption. Bits at or above max_value are
// never reported as alive, so num_alive() always equals the number of ids
// iter_alive() yields.
//
// Thread safety: immutable; copies share the bytes and may be used from any
// thread. Iterators belong to one thread and keep the bytes alive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/common/bitset.h"
#include "engine/common/doc_id_iter.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"

namespace quillon {

class AliveBitSet {
 public:
  // Reads a delete file body. Errors are DataCorruption without a path; the
  // segment reader adds the file's.
  static Result<AliveBitSet> open(OwnedBytes bytes);
  // The set of an in-memory BitSet (deletes not yet written), in the form a
  // delete file holds.
  static AliveBitSet from_bitset(const BitSet& bitset);

  // False for ids at or above max_value().
  bool is_alive(uint32_t doc) const {
    return doc < max_value_ && (words_[doc / 8] >> (doc % 8) & 1) != 0;
  }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  // The number of alive documents, counted once when the set is built.
  uint64_t num_alive() const { return num_alive_; }
  // The number of document ids the set covers.
  uint32_t max_value() const { return max_value_; }
  // The alive ids in increasing order.
  DocIdIter iter_alive() const { return DocIdIter::bitset(bitset_); }
  // The words as a bit-set view, for readers that filter by it (the
  // document store's alive documents, merges).
  const ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  // `words`: the word area only (no count in front).
  AliveBitSet(OwnedBytes words, uint32_t max_value);

  friend std::optional<AliveBitSet> intersect_alive_bitset(const std::optional<AliveBitSet>& left,
                                                           const std::optional<AliveBitSet>& right);

  // Owns the bytes; the view and its iterators share them.
  std::span<const uint8_t> words_;
  uint32_t max_value_ = 0;
  ReadOnlyBitSet bitset_;
  uint64_t num_alive_ = 0;
};

// The documents alive in both sets: a new set with its own words, the same
// max_value and a fresh count. One set alone is returned unchanged; none
// gives none. Two sets of different sizes are a broken invariant of the
// caller and stop the thread.
std::optional<AliveBitSet> intersect_alive_bitset(const std::optional<AliveBitSet>& left,
                                                  const std::optional<AliveBitSet>& right);

}  // namespace quillon
