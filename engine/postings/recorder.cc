#include "engine/postings/recorder.h"

#include <array>

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

namespace {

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
