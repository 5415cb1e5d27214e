/*
 * Collects the key table in memory while column bytes go to the caller's output, then appends the
 * table and the trailer. Ranges come from a running position, so columns must be recorded in the
 * order they are written.
 */
#include "engine/columnar/columnar_key_table.h"

#include <utility>

#include "engine/columnar/column_type.h"
#include "engine/common/little_endian.h"

namespace quillon {

ColumnarKeyTableWriter::ColumnarKeyTableWriter()
    : table_bytes_(std::make_shared<std::vector<uint8_t>>()),
      table_(WritePtr(std::make_unique<VecWriter>(table_bytes_))) {}

Result<void, IoError> ColumnarKeyTableWriter::add_column(std::span<const uint8_t> key,
                                                         std::span<const uint8_t> column_bytes, WritePtr& output) {
  QUILLON_TRY(output.write_all(column_bytes));
  return record_column(key, column_bytes.size());
}

Result<void, IoError> ColumnarKeyTableWriter::record_column(std::span<const uint8_t> key, uint64_t num_bytes) {
  const uint64_t start = position_;
  // Columns of 10 and 5 bytes get the ranges 0 to 10 and 10 to 15.
  position_ += num_bytes;
  return table_.insert(key, RangeValue{start, position_});
}

Result<void, IoError> ColumnarKeyTableWriter::finish(uint32_t num_rows, WritePtr& output) && {
  QUILLON_TRY_ASSIGN(WritePtr finished_table, std::move(table_).finish());
  // The table's bytes are complete only after this flush, and both the copy and the length below
  // depend on them.
  QUILLON_TRY(finished_table.flush());
  QUILLON_TRY(output.write_all(*table_bytes_));
  std::vector<uint8_t> footer;
  put_u64_le(footer, table_bytes_->size());
  put_u32_le(footer, num_rows);
  put_u32_le(footer, kColumnarFormatVersion);
  put_u32_le(footer, kColumnarMagic);
  QUILLON_TRY(output.write_all(footer));
  return output.flush();
}

}  // namespace quillon
