// Recorders: the postings of one term of a segment being built, kept as the
// value of the term's entry in the term map.
//
// Each keeps a byte list of VInts in the indexing arena, per document in
// increasing order:
//   DocIdRecorder            doc delta (from the previous doc, the first
//                            from 0);
//   TermFrequencyRecorder    doc delta, then, once the next document
//                            begins, its term frequency (the last
//                            document's stays in current_tf);
//   TfAndPositionRecorder    doc delta, one VInt per occurrence: its
//                            position minus the previous one of the
//                            document (the first from 0; u32 wrapping),
//                            plus one; and, once the next document begins,
//                            the end marker 0 (the last document has none).
// Position steps are stored plus one so that 0 can end a document.
//
// serialize replays a term's list straight from the arena, in bounded
// memory whatever its length.
//
// Recorders are plain values copied in and out of the arena; a
// default-constructed one has no document yet.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/stacker/exp_unrolled_linked_list.h"
#include "engine/stacker/memory_arena.h"
#include "engine/postings/postings_serializer.h"

namespace quillon {

namespace recorder_detail {

// Appends the VInt of `value` (7 bits a byte, least significant first, the
// last byte carrying 0x80; values below 2^35, at most 5 bytes) to a
// recorder's list. Recorders write one or two per token: the bytes go
// straight into the list's last block when it has room for the longest
// form, which it nearly always has.
inline void append_vint(ExpUnrolledLinkedList& list, MemoryArena& arena, uint64_t value) {
  constexpr uint16_t kMaxLen = 5;
  if (list.remaining_cap >= kMaxLen) [[likely]] {
    uint8_t* out = arena.slice_mut(list.tail, kMaxLen).data();
    uint16_t n = 0;
    while (value >= 0x80) {
      out[n++] = static_cast<uint8_t>(value & 0x7F);
      value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value | 0x80);
    list.tail = list.tail.offset(n);
    list.remaining_cap = static_cast<uint16_t>(list.remaining_cap - n);
    return;
  }
  uint8_t buf[kMaxLen];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(value | 0x80);
  list.append(arena, std::span<const uint8_t>(buf, n));
}

}  // namespace recorder_detail

class DocIdRecorder {
 public:
  static constexpr bool kRecordsTermFreq = false;

  uint32_t current_doc() const { return current_doc_; }
  // Where the list's first block is.
  Addr list_head() const { return stack_.head; }
  // Starts `doc`, the first document or one after current_doc().
  void new_doc(uint32_t doc, MemoryArena& arena) {
    recorder_detail::append_vint(stack_, arena, doc - current_doc_);
    current_doc_ = doc;
  }
  void record_position(uint32_t, MemoryArena&) {}
  void close_doc(MemoryArena&) {}
  // Replays the term into `serializer`.
  Result<void, IoError> serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                  FieldSerializer& serializer) const;

 private:
  ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
};

class TermFrequencyRecorder {
 public:
  static constexpr bool kRecordsTermFreq = true;

  uint32_t current_doc() const { return current_doc_; }
  // Where the list's first block is.
  Addr list_head() const { return stack_.head; }
  uint32_t term_doc_freq() const { return term_doc_freq_; }
  void new_doc(uint32_t doc, MemoryArena& arena) {
    ++term_doc_freq_;
    recorder_detail::append_vint(stack_, arena, doc - current_doc_);
    current_doc_ = doc;
  }
  void record_position(uint32_t, MemoryArena&) { ++current_tf_; }
  void close_doc(MemoryArena& arena) {
    recorder_detail::append_vint(stack_, arena, current_tf_);
    current_tf_ = 0;
  }
  Result<void, IoError> serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                  FieldSerializer& serializer) const;

 private:
  ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
  uint32_t current_tf_ = 0;
  uint32_t term_doc_freq_ = 0;
};

class TfAndPositionRecorder {
 public:
  static constexpr bool kRecordsTermFreq = true;
  // Position deltas handed to the serializer at once.
  static constexpr size_t kPositionBatch = 1024;

  uint32_t current_doc() const { return current_doc_; }
  // Where the list's first block is.
  Addr list_head() const { return stack_.head; }
  uint32_t term_doc_freq() const { return term_doc_freq_; }
  void new_doc(uint32_t doc, MemoryArena& arena) {
    ++term_doc_freq_;
    recorder_detail::append_vint(stack_, arena, doc - current_doc_);
    current_doc_ = doc;
    last_position_ = 0;
  }
  void record_position(uint32_t position, MemoryArena& arena) {
    // The step from the previous position (wrapping, so any order of
    // positions comes back as it was) is one or two bytes for the frequent
    // terms of a long document, where the position itself would take four.
    recorder_detail::append_vint(stack_, arena, static_cast<uint64_t>(position - last_position_) + 1);
    last_position_ = position;
  }
  void close_doc(MemoryArena& arena) {
    // The end marker: the VInt of 0.
    recorder_detail::append_vint(stack_, arena, 0);
  }
  Result<void, IoError> serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                  FieldSerializer& serializer) const;

 private:
  ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
  uint32_t term_doc_freq_ = 0;
  // The current document's last position recorded.
  uint32_t last_position_ = 0;
};

}  // namespace quillon
