#include "engine/postings/recorder.h"

#include <array>

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

namespace {

// Recorders write a VInt or two per token and read them all back once: both
// are coded here inline rather than through the general VInt routines.
// Values up to 35 bits (a position delta plus one) take at most 5 bytes.
inline void write_vint(ExpUnrolledLinkedList& stack, MemoryArena& arena, uint64_t value) {
  uint8_t buf[5];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  // The last byte carries the stop bit.
  buf[n++] = static_cast<uint8_t>(value | 0x80);
  stack.append(arena, std::span<const uint8_t>(buf, n));
}

// Calls `take` with each VInt of a recorder's list, in order, reading the
// list where it lies in the arena: a term's list is read back without a copy
// of it, however long it grew. The list was written by this process, so a
// bad VInt is a broken invariant.
template <class Take>
void for_each_vint(const ExpUnrolledLinkedList& stack, const MemoryArena& arena, Take&& take) {
  uint64_t value = 0;
  int shift = 0;
  stack.for_each_block(arena, [&](std::span<const uint8_t> bytes) {
    for (const uint8_t byte : bytes) {
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) != 0) {
        take(value);
        value = 0;
        shift = 0;
      } else if ((shift += 7) == 35) {
        panic("Corrupted data. Invalid VInt 32");
      }
    }
  });
  if (shift != 0) panic("Corrupted data. Invalid VInt 32");
}

}  // namespace

// ---- DocIdRecorder ----

void DocIdRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  write_vint(stack_, arena, doc - current_doc_);
  current_doc_ = doc;
}

Result<void, IoError> DocIdRecorder::serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                               FieldSerializer& serializer) const {
  QUILLON_TRY(serializer.new_term(term, 0, false));
  uint32_t doc = 0;
  for_each_vint(stack_, arena, [&](uint64_t delta) {
    doc += static_cast<uint32_t>(delta);
    serializer.write_doc(doc, 0, {});
  });
  return serializer.close_term();
}

// ---- TermFrequencyRecorder ----

void TermFrequencyRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  ++term_doc_freq_;
  write_vint(stack_, arena, doc - current_doc_);
  current_doc_ = doc;
}

void TermFrequencyRecorder::close_doc(MemoryArena& arena) {
  write_vint(stack_, arena, current_tf_);
  current_tf_ = 0;
}

Result<void, IoError> TermFrequencyRecorder::serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                                       FieldSerializer& serializer) const {
  QUILLON_TRY(serializer.new_term(term, term_doc_freq_, true));
  uint32_t doc = 0;
  bool doc_open = false;  // its delta read, its frequency not yet
  for_each_vint(stack_, arena, [&](uint64_t value) {
    if (!doc_open) {
      doc += static_cast<uint32_t>(value);
    } else {
      serializer.write_doc(doc, static_cast<uint32_t>(value), {});
    }
    doc_open = !doc_open;
  });
  // The last document's frequency never reached the list.
  if (doc_open) serializer.write_doc(doc, current_tf_, {});
  return serializer.close_term();
}

// ---- TfAndPositionRecorder ----

void TfAndPositionRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  ++term_doc_freq_;
  write_vint(stack_, arena, doc - current_doc_);
  current_doc_ = doc;
  last_position_ = 0;
}

void TfAndPositionRecorder::record_position(uint32_t position, MemoryArena& arena) {
  // The step from the previous position (wrapping, so any order of positions
  // comes back as it was) is one or two bytes for the frequent terms of a
  // long document, where the position itself would take four.
  write_vint(stack_, arena, static_cast<uint64_t>(position - last_position_) + 1);
  last_position_ = position;
}

void TfAndPositionRecorder::close_doc(MemoryArena& arena) {
  const uint8_t end_marker = 0x80;
  stack_.append(arena, std::span<const uint8_t>(&end_marker, 1));
}

Result<void, IoError> TfAndPositionRecorder::serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                                       FieldSerializer& serializer) const {
  QUILLON_TRY(serializer.new_term(term, term_doc_freq_, true));
  // A document's deltas go to the serializer a bounded batch at a time, so
  // the one document of a huge text needs no list of all its positions.
  std::array<uint32_t, kPositionBatch> batch;
  size_t batched = 0;
  uint32_t term_freq = 0;
  uint32_t doc = 0;
  bool doc_open = false;
  auto end_doc = [&] {
    serializer.write_doc(doc, term_freq, std::span<const uint32_t>(batch.data(), batched));
    batched = 0;
    term_freq = 0;
    doc_open = false;
  };
  for_each_vint(stack_, arena, [&](uint64_t value) {
    if (!doc_open) {
      doc += static_cast<uint32_t>(value);
      doc_open = true;
    } else if (value == 0) {
      end_doc();
    } else {
      if (batched == batch.size()) {
        serializer.write_position_deltas(batch);
        batched = 0;
      }
      batch[batched++] = static_cast<uint32_t>(value - 1);
      ++term_freq;
    }
  });
  // The last document has no end marker.
  if (doc_open) end_doc();
  return serializer.close_term();
}

}  // namespace quillon
