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
// A recorder lies in its entry's value bytes, unaligned: record() works on
// it there, and serialization copies it out. A default-constructed one has
// no document yet.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/stacker/exp_unrolled_linked_list.h"
#include "engine/stacker/memory_arena.h"
#include "engine/postings/postings_serializer.h"

namespace quillon {

namespace recorder_detail {

template <class T>
T load_at(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
template <class T>
void store_at(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

// Appends the VInt of `value` (7 bits a byte, least significant first, the
// last byte carrying 0x80; values below 2^35, at most 5 bytes) to the list
// whose header lies at `list` in a recorder's bytes. Recorders write one or
// two per token: the bytes go straight into the list's last block when it
// has room for the longest form, which it nearly always has, and the
// header's tail and free count are updated where they lie.
inline void append_vint(uint8_t* list, MemoryArena& arena, uint64_t value) {
  constexpr uint16_t kMaxLen = 5;
  constexpr size_t kTail = offsetof(ExpUnrolledLinkedList, tail);
  constexpr size_t kCap = offsetof(ExpUnrolledLinkedList, remaining_cap);
  const auto cap = load_at<uint16_t>(list + kCap);
  if (cap >= kMaxLen) [[likely]] {
    const Addr tail(load_at<uint32_t>(list + kTail));
    uint8_t* out = arena.slice_mut(tail, kMaxLen).data();
    uint16_t n = 0;
    if (value < (uint64_t{1} << 14)) [[likely]] {
      // One or two bytes, chosen without a branch: whether a position step
      // or document delta takes one byte or two changes from token to token.
      // The second byte is written either way; when unused it lies in the
      // block's free room and the next VInt overwrites it.
      const uint32_t v = static_cast<uint32_t>(value);
      const uint32_t two = v >> 7 != 0 ? 1 : 0;
      out[0] = static_cast<uint8_t>((v & 0x7F) | ((two ^ 1) << 7));
      out[1] = static_cast<uint8_t>((v >> 7) | 0x80);
      n = static_cast<uint16_t>(1 + two);
    } else {
      while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
      }
      out[n++] = static_cast<uint8_t>(value | 0x80);
    }
    store_at<uint32_t>(list + kTail, tail.offset(n).value());
    store_at<uint16_t>(list + kCap, static_cast<uint16_t>(cap - n));
    return;
  }
  uint8_t buf[kMaxLen];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(value | 0x80);
  auto header = load_at<ExpUnrolledLinkedList>(list);
  header.append(arena, std::span<const uint8_t>(buf, n));
  store_at(list, header);
}

// Writes the VInt of `value` (below 2^35) at `out`; returns its length.
inline size_t put_vint(uint8_t* out, uint64_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value | 0x80);
  return n;
}

// Starts the empty list whose header lies at `list` with the VInts of
// `first` and `second` (the second only when `has_second`). Most terms of a
// segment occur once: this gives such a term its first block and bytes in
// one step, leaving the header exactly as appending them one by one would.
inline void start_list(uint8_t* list, MemoryArena& arena, uint64_t first, bool has_second, uint64_t second) {
  constexpr uint32_t kFirstCap = ExpUnrolledLinkedList::block_size(ExpUnrolledLinkedList::kFirstBlockNum);
  uint8_t buf[10];
  size_t n = put_vint(buf, first);
  if (has_second) n += put_vint(buf + n, second);
  if (n > kFirstCap) [[unlikely]] {
    auto header = load_at<ExpUnrolledLinkedList>(list);
    header.append(arena, std::span<const uint8_t>(buf, n));
    store_at(list, header);
    return;
  }
  const Addr block = arena.allocate_space(kFirstCap + ExpUnrolledLinkedList::kLinkLen);
  uint8_t* out = arena.slice_mut(block, kFirstCap).data();
  for (size_t i = 0; i < n; ++i) out[i] = buf[i];
  ExpUnrolledLinkedList header;
  header.block_num = ExpUnrolledLinkedList::kFirstBlockNum;
  header.head = block;
  header.tail = block.offset(static_cast<uint32_t>(n));
  header.remaining_cap = static_cast<uint16_t>(kFirstCap - n);
  store_at(list, header);
}

}  // namespace recorder_detail

// Each recorder records an occurrence where it lies: record() reads and
// writes its fields in the entry's value bytes one by one. (A copy on the
// stack, changed a field at a time and copied back whole, stalled the
// processor on every token.)
class DocIdRecorder {
 public:
  static constexpr bool kRecordsTermFreq = false;

  uint32_t current_doc() const { return current_doc_; }
  // Where the list's first block is.
  Addr list_head() const { return stack_.head; }
  // Records an occurrence in `doc` (the recorder's current document or a
  // later one) on the recorder kept in `value`, its sizeof(DocIdRecorder)
  // bytes; a new recorder when `is_new`.
  static void record(uint8_t* value, bool is_new, uint32_t doc, uint32_t position, MemoryArena& arena);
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
  static void record(uint8_t* value, bool is_new, uint32_t doc, uint32_t position, MemoryArena& arena);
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
  static void record(uint8_t* value, bool is_new, uint32_t doc, uint32_t position, MemoryArena& arena);
  Result<void, IoError> serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                  FieldSerializer& serializer) const;

 private:
  ExpUnrolledLinkedList stack_;
  uint32_t current_doc_ = 0;
  uint32_t term_doc_freq_ = 0;
  // The current document's last position recorded.
  uint32_t last_position_ = 0;
};

// ---- record, inline: it runs for every token ----

inline void DocIdRecorder::record(uint8_t* value, bool is_new, uint32_t doc, uint32_t, MemoryArena& arena) {
  using namespace recorder_detail;
  constexpr size_t kDoc = offsetof(DocIdRecorder, current_doc_);
  if (is_new) {
    store_at(value, DocIdRecorder());
    start_list(value + offsetof(DocIdRecorder, stack_), arena, doc, false, 0);
    store_at<uint32_t>(value + kDoc, doc);
    return;
  }
  const auto current = load_at<uint32_t>(value + kDoc);
  if (current != doc) {
    append_vint(value + offsetof(DocIdRecorder, stack_), arena, doc - current);
    store_at<uint32_t>(value + kDoc, doc);
  }
}

inline void TermFrequencyRecorder::record(uint8_t* value, bool is_new, uint32_t doc, uint32_t,
                                          MemoryArena& arena) {
  using namespace recorder_detail;
  constexpr size_t kDoc = offsetof(TermFrequencyRecorder, current_doc_);
  constexpr size_t kTf = offsetof(TermFrequencyRecorder, current_tf_);
  constexpr size_t kDocFreq = offsetof(TermFrequencyRecorder, term_doc_freq_);
  uint8_t* list = value + offsetof(TermFrequencyRecorder, stack_);
  if (is_new) {
    store_at(value, TermFrequencyRecorder());
    start_list(list, arena, doc, false, 0);
    store_at<uint32_t>(value + kDoc, doc);
    store_at<uint32_t>(value + kDocFreq, 1);
    store_at<uint32_t>(value + kTf, 1);
    return;
  }
  const auto current = load_at<uint32_t>(value + kDoc);
  auto tf = load_at<uint32_t>(value + kTf);
  if (current != doc) {
    // The previous document's frequency, then the new document.
    append_vint(list, arena, tf);
    tf = 0;
    store_at<uint32_t>(value + kDocFreq, load_at<uint32_t>(value + kDocFreq) + 1);
    append_vint(list, arena, doc - current);
    store_at<uint32_t>(value + kDoc, doc);
  }
  store_at<uint32_t>(value + kTf, tf + 1);
}

inline void TfAndPositionRecorder::record(uint8_t* value, bool is_new, uint32_t doc, uint32_t position,
                                          MemoryArena& arena) {
  using namespace recorder_detail;
  constexpr size_t kDoc = offsetof(TfAndPositionRecorder, current_doc_);
  constexpr size_t kDocFreq = offsetof(TfAndPositionRecorder, term_doc_freq_);
  constexpr size_t kLast = offsetof(TfAndPositionRecorder, last_position_);
  uint8_t* list = value + offsetof(TfAndPositionRecorder, stack_);
  if (is_new) {
    store_at(value, TfAndPositionRecorder());
    start_list(list, arena, doc, true, static_cast<uint64_t>(position) + 1);
    store_at<uint32_t>(value + kDoc, doc);
    store_at<uint32_t>(value + kDocFreq, 1);
    store_at<uint32_t>(value + kLast, position);
    return;
  }
  const auto current = load_at<uint32_t>(value + kDoc);
  auto last = load_at<uint32_t>(value + kLast);
  if (current != doc) {
    // The previous document's end marker (the VInt of 0), then the new
    // document.
    append_vint(list, arena, 0);
    store_at<uint32_t>(value + kDocFreq, load_at<uint32_t>(value + kDocFreq) + 1);
    append_vint(list, arena, doc - current);
    store_at<uint32_t>(value + kDoc, doc);
    last = 0;
  }
  // The step from the previous position (wrapping, so any order of positions
  // comes back as it was) is one or two bytes for the frequent terms of a
  // long document, where the position itself would take four.
  append_vint(list, arena, static_cast<uint64_t>(position - last) + 1);
  store_at<uint32_t>(value + kLast, position);
}

}  // namespace quillon
