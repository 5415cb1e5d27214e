/*
 * Turns values arriving in row order into an operation log and tracks cardinality on the way; the
 * numerical variant checks the value's type before anything is logged.
 */
#include "engine/columnar/column_writer.h"

namespace quillon {

void ColumnWriter::record(uint32_t row, const EncodedColumnOperation& value, MemoryArena& arena) {
  // Widened to 64 bits: a last row of 4294967295 then expects 4294967296, where 32 bits would wrap
  // to 0 and a second value in that row would pass for a new row.
  const uint64_t expected = last_row ? static_cast<uint64_t>(*last_row) + 1 : 0;
  if (!last_row || row >= expected) {
    if (row > expected && cardinality == ColumnCardinality::kFull) cardinality = ColumnCardinality::kOptional;
    values.append(arena, encode_new_row(row).bytes());
    last_row = row;
  } else {
    cardinality = ColumnCardinality::kMultivalued;
  }
  values.append(arena, value.bytes());
}

ColumnCardinality ColumnWriter::final_cardinality(uint32_t num_rows) const {
  if (cardinality != ColumnCardinality::kFull) return cardinality;
  // A column without any value is still full in a segment without rows.
  const bool rows_missing = last_row ? static_cast<uint64_t>(*last_row) + 1 < num_rows : num_rows > 0;
  return rows_missing ? ColumnCardinality::kOptional : ColumnCardinality::kFull;
}

Result<void> NumericalColumnWriter::record(uint32_t doc, const NumericalValue& value, MemoryArena& arena) {
  QUILLON_TRY(compatible_numerical_types.accept_value(value));
  column_writer.record(doc, encode_numerical_value(value), arena);
  return {};
}

}  // namespace quillon
