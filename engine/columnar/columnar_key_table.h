// The end of a ".fast" file, shared by the writer of fresh segments and the
// merge: the columns are appended one after another while their keys go
// into the column-key table (held in memory), then the table and the
// 20-byte trailer (u64 table length, u32 row count, u32 format version,
// u32 magic) close the file.
//
// Thread safety: a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/sstable/sstable_writer.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

class ColumnarKeyTableWriter {
 public:
  ColumnarKeyTableWriter();

  // Writes one column's bytes to `output` and records its byte range under
  // `key`. Keys must come in strictly increasing byte order.
  Result<void, IoError> add_column(std::span<const uint8_t> key, std::span<const uint8_t> column_bytes,
                                   WritePtr& output);
  // Records under `key` the `num_bytes` the caller has just written after
  // the previous column.
  Result<void, IoError> record_column(std::span<const uint8_t> key, uint64_t num_bytes);
  // Bytes of column data written so far.
  uint64_t position() const { return position_; }

  // Appends the key table and the trailer, then flushes `output`.
  Result<void, IoError> finish(uint32_t num_rows, WritePtr& output) &&;

 private:
  std::shared_ptr<std::vector<uint8_t>> table_bytes_;
  RangeSSTableWriter table_;
  uint64_t position_ = 0;
};

}  // namespace quillon
