#include "engine/postings/recorder.h"

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

namespace {

// Recorders write a VInt or two per token and read them all back once: both
// are coded here inline rather than through the general VInt routines.
inline void write_vint(ExpUnrolledLinkedList& stack, MemoryArena& arena, uint32_t value) {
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

// Reads one VInt of a replayed list; the list was written by this process,
// so a bad one is a broken invariant.
inline uint32_t read_vint(const uint8_t** pos, const uint8_t* end) {
  const uint8_t* p = *pos;
  uint32_t value = 0;
  for (int shift = 0; shift < 35 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) != 0) {
      *pos = p;
      return value;
    }
  }
  panic("Corrupted data. Invalid VInt 32");
}

}  // namespace

// ---- DocIdRecorder ----

void DocIdRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  write_vint(stack_, arena, doc - current_doc_);
  current_doc_ = doc;
}

Result<void, IoError> DocIdRecorder::serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                               FieldSerializer& serializer, std::vector<uint8_t>& buffer) const {
  QUILLON_TRY(serializer.new_term(term, 0, false));
  buffer.clear();
  stack_.read_to_end(arena, buffer);
  const uint8_t* pos = buffer.data();
  const uint8_t* end = pos + buffer.size();
  uint32_t doc = 0;
  while (pos != end) {
    doc += read_vint(&pos, end);
    serializer.write_doc(doc, 0, {});
  }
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
                                                       FieldSerializer& serializer,
                                                       std::vector<uint8_t>& buffer) const {
  QUILLON_TRY(serializer.new_term(term, term_doc_freq_, true));
  buffer.clear();
  stack_.read_to_end(arena, buffer);
  const uint8_t* pos = buffer.data();
  const uint8_t* end = pos + buffer.size();
  uint32_t doc = 0;
  while (pos != end) {
    doc += read_vint(&pos, end);
    // The last document's frequency never reached the list.
    const uint32_t tf = pos != end ? read_vint(&pos, end) : current_tf_;
    serializer.write_doc(doc, tf, {});
  }
  return serializer.close_term();
}

// ---- TfAndPositionRecorder ----

void TfAndPositionRecorder::new_doc(uint32_t doc, MemoryArena& arena) {
  ++term_doc_freq_;
  write_vint(stack_, arena, doc - current_doc_);
  current_doc_ = doc;
}

void TfAndPositionRecorder::record_position(uint32_t position, MemoryArena& arena) {
  write_vint(stack_, arena, position + 1);
}

void TfAndPositionRecorder::close_doc(MemoryArena& arena) {
  const uint8_t end_marker = 0x80;
  stack_.append(arena, std::span<const uint8_t>(&end_marker, 1));
}

Result<void, IoError> TfAndPositionRecorder::serialize(std::span<const uint8_t> term, const MemoryArena& arena,
                                                       FieldSerializer& serializer,
                                                       std::vector<uint8_t>& buffer) const {
  QUILLON_TRY(serializer.new_term(term, term_doc_freq_, true));
  buffer.clear();
  stack_.read_to_end(arena, buffer);
  const uint8_t* pos = buffer.data();
  const uint8_t* end = pos + buffer.size();
  std::vector<uint32_t> deltas;
  uint32_t doc = 0;
  while (pos != end) {
    doc += read_vint(&pos, end);
    deltas.clear();
    uint32_t previous = 1;
    while (pos != end) {
      const uint32_t value = read_vint(&pos, end);
      if (value == 0) break;
      deltas.push_back(value - previous);
      previous = value;
    }
    serializer.write_doc(doc, static_cast<uint32_t>(deltas.size()), deltas);
  }
  return serializer.close_term();
}

}  // namespace quillon
