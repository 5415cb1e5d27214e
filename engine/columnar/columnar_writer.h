// Collecting the fast-field values of one segment and writing its ".fast"
// file.
//
// Each column is a name in one of six maps (numerical, datetime, bool, IP
// address, bytes, str) with a fixed-size state record beside it; values are
// appended to the column's operation log in one shared arena. Nothing is
// sorted or decoded until serialize(), which decides per column its stored
// type, cardinality and codec from one pass over the log. The same name in
// two maps is two columns, told apart by type in the file.
//
// Names and terms longer than 65,535 bytes count as their first 65,535 bytes.
// Rows passed to the record operations never decrease.
//
// Thread safety: none; a writer belongs to the thread indexing its segment.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/columnar/column_type.h"
#include "engine/columnar/compact_space.h"
#include "engine/columnar/numerical_value.h"
#include "engine/common/date_time.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

class ColumnarWriter {
 public:
  ColumnarWriter();
  ~ColumnarWriter();
  ColumnarWriter(ColumnarWriter&&) noexcept;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept;

  // Declares a column before its values arrive; a declared column is written
  // even when it never receives a value. Forcing a numerical column to a
  // type its values already exclude panics.
  void force_column_type(std::string_view name, ColumnType type, bool sort_values_within_row);

  // A column fixed to another numerical type refuses the value with an
  // InvalidArgument error and records nothing.
  Result<void> record_numerical(uint32_t row, std::string_view name, NumericalValue value);
  void record_datetime(uint32_t row, std::string_view name, DateTime value);
  void record_bool(uint32_t row, std::string_view name, bool value);
  void record_ip_addr(uint32_t row, std::string_view name, const Ipv6Addr& value);
  void record_str(uint32_t row, std::string_view name, std::string_view value);
  void record_bytes(uint32_t row, std::string_view name, std::span<const uint8_t> value);

  // 1 MiB per arena page plus 8 bytes per table slot of every map and
  // dictionary.
  uint64_t mem_usage() const;

  // Writes the whole columnar file for a segment of `num_rows` rows and
  // flushes `output`; the writer is spent afterwards. The first write error
  // is returned and leaves the file incomplete.
  Result<void, IoError> serialize(uint32_t num_rows, WritePtr& output) &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon
