// SSTableWriter: writes a sorted string table once, keys in strictly
// increasing byte order.
//
// Table: data blocks (see delta.h), the end marker u32 0, the block index
// (sstable_index.h), and the 20-byte footer: u64 index offset (just after
// the end marker), u64 number of keys, u32 format version 3. Offsets count
// from the table's first byte; a table is usually embedded in a larger file.
//
// A block is cut after the key whose entry takes its key section past 4000
// bytes (values do not count). Payloads above 2048 bytes are offered to zstd
// (level 3, a fresh context per block) and stored compressed only when that
// is smaller.
//
// Keys out of order and range values that are not contiguous within a block
// are caller errors and panic: within a block with "Keys should be
// increasing. ([prev bytes] > [key bytes])", across a block boundary with
// "assertion failed: &left[..] < right".
//
// Example (void table, keys abc and abd): 07 00 00 00 | 00 | 30 61 62 63 12
// 64 | 00 00 00 00 | eight 00 | 0F 00.. (index offset 15) | 02 00.. (2 keys)
// | 03 00 00 00.
//
// Thread safety: a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/sstable/delta.h"
#include "engine/sstable/sstable_index.h"
#include "engine/sstable/value_codec.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

inline constexpr uint32_t kSSTableVersion = 3;
inline constexpr size_t kSSTableFooterLen = 20;

// Everything of the writer but the value kind.
class SSTableWriterCore {
 public:
  explicit SSTableWriterCore(WritePtr output);

  // Order checks, separator, key entry (steps before the value is written).
  void begin_key(std::span<const uint8_t> key);
  // Counts the key and cuts the block when its key section is full.
  Result<void, IoError> end_key(ValueWriter& values);
  Result<WritePtr, IoError> finish(ValueWriter& values);

  uint64_t num_terms() const { return num_terms_; }
  // Bytes of the table written so far.
  uint64_t written() const { return delta_.written(); }

 private:
  Result<void, IoError> flush_block(ValueWriter& values);

  DeltaWriter delta_;
  SSTableIndexBuilder index_builder_;
  std::vector<uint8_t> previous_key_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_block_ = 0;
};

template <class VW>
class SSTableWriter {
 public:
  using Value = typename VW::Value;

  // A writer over an output positioned at the start of the table.
  explicit SSTableWriter(WritePtr output) : core_(std::move(output)) {}

  // Appends one key with its value. Errors are those of writing a finished
  // block.
  Result<void, IoError> insert(std::span<const uint8_t> key, const Value& value = Value{}) {
    core_.begin_key(key);
    values_.write(value);
    return core_.end_key(values_);
  }
  Result<void, IoError> insert(std::string_view key, const Value& value = Value{}) {
    return insert(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), value);
  }

  // Writes the last block, the end marker, the index and the footer,
  // flushes, and hands the output back.
  Result<WritePtr, IoError> finish() && { return core_.finish(values_); }

  uint64_t num_terms() const { return core_.num_terms(); }

 private:
  SSTableWriterCore core_;
  VW values_;
};

using VoidSSTableWriter = SSTableWriter<VoidValueWriter>;
using RangeSSTableWriter = SSTableWriter<RangeValueWriter>;

}  // namespace quillon
