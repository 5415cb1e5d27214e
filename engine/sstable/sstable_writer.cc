/*
 * Turns a stream of increasing keys into blocks, an index and a footer. For each key, begin_key
 * checks the order and writes the key entry, the caller writes the value, and end_key counts the
 * key and may cut the block; finish cuts what is left and appends the tail.
 */
#include "engine/sstable/sstable_writer.h"

#include <algorithm>
#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"

namespace quillon {

namespace {

std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace

SSTableWriterCore::SSTableWriterCore(WritePtr output) : delta_(std::move(output)) { previous_key_.reserve(50); }

void SSTableWriterCore::begin_key(std::span<const uint8_t> key) {
  const bool first_of_block = first_ordinal_of_block_ == num_terms_;
  // previous_key_ was cleared at the cut, so the order across blocks is checked here, against the
  // key the index kept.
  if (first_of_block) index_builder_.shortest_separator(key);
  const size_t keep = static_cast<size_t>(
      std::mismatch(previous_key_.begin(), previous_key_.end(), key.begin(), key.end()).first - previous_key_.begin());
  // The first key of a block is exempt: previous_key_ is empty then, and an empty first key would
  // not compare as greater.
  if (!first_of_block) {
    const bool increasing = std::lexicographical_compare(previous_key_.begin(), previous_key_.end(), key.begin(), key.end());
    if (!increasing) {
      panic("Keys should be increasing. (" + byte_list(previous_key_) + " > " + byte_list(key) + ")");
    }
  }
  previous_key_.assign(key.begin(), key.end());
  delta_.write_key_entry(keep, key.subspan(keep));
}

Result<void, IoError> SSTableWriterCore::end_key(ValueWriter& values) {
  // Counted before the flush, which takes num_terms_ as the first ordinal of the next block.
  ++num_terms_;
  if (delta_.key_section_len() > DeltaWriter::kBlockThreshold) return flush_block(values);
  return {};
}

Result<void, IoError> SSTableWriterCore::flush_block(ValueWriter& values) {
  QUILLON_TRY_ASSIGN(const auto range, delta_.flush_block(values));
  if (range) {
    index_builder_.add_block(previous_key_, range->start, range->end, first_ordinal_of_block_);
    first_ordinal_of_block_ = num_terms_;
    previous_key_.clear();
  }
  return {};
}

Result<WritePtr, IoError> SSTableWriterCore::finish(ValueWriter& values) {
  // The last block keeps its full last key.
  QUILLON_TRY(flush_block(values));
  std::vector<uint8_t> tail;
  put_le(tail, 0, 4);  // end marker
  // Taken before the index is appended, while tail holds just the marker: 11 block bytes give 15.
  const uint64_t index_offset = delta_.written() + tail.size();
  QUILLON_TRY_ASSIGN(const uint64_t fst_len, index_builder_.serialize(tail));
  put_le(tail, fst_len, 8);
  put_le(tail, index_offset, 8);
  put_le(tail, num_terms_, 8);
  put_le(tail, kSSTableVersion, 4);
  QUILLON_TRY(delta_.write_all(tail));
  QUILLON_TRY(delta_.flush());
  return delta_.take_output();
}

}  // namespace quillon
