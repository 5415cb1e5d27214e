// The in-memory state of one column while its segment is being built.
//
// A column is a small fixed-size record kept as a hash map value in an arena
// plus its operation log, a byte list in the shared arena. Recording a value
// costs one append; cardinality and stored type are only worked out at
// serialisation, from one pass over the log.
//
// Both records are plain data copied in and out of the arena with memcpy.
//
// Thread safety: none; a column belongs to one indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/columnar/column_index.h"
#include "engine/columnar/column_operation.h"
#include "engine/columnar/numerical_value.h"
#include "engine/common/result.h"
#include "engine/stacker/exp_unrolled_linked_list.h"
#include "engine/stacker/memory_arena.h"

namespace quillon {

struct ColumnWriter {
  // Logs `value` for `row`, starting the row first when it is a new one.
  // Rows must never decrease; a row after a gap makes the column optional, a
  // second value in a row makes it multivalued.
  void record(uint32_t row, const EncodedColumnOperation& value, MemoryArena& arena);

  // The cardinality to write for a segment of `num_rows` rows: a column
  // whose last value comes before the last row is at least optional.
  ColumnCardinality final_cardinality(uint32_t num_rows) const;

  // Appends the whole operation log to `out`.
  void operations(const MemoryArena& arena, std::vector<uint8_t>& out) const {
    values.read_to_end(arena, out);
  }

  std::optional<uint32_t> last_row;
  ExpUnrolledLinkedList values;
  ColumnCardinality cardinality = ColumnCardinality::kFull;
};

struct NumericalColumnWriter {
  // Checks the value against the column's type first: a column fixed to
  // another type refuses it with an InvalidArgument error and stays as it
  // was, so a wrongly typed value cannot take down the indexing thread.
  Result<void> record(uint32_t doc, const NumericalValue& value, MemoryArena& arena);

  CompatibleNumericalTypes compatible_numerical_types = CompatibleNumericalTypes::dynamic();
  ColumnWriter column_writer;
};

static_assert(std::is_trivially_copyable_v<ColumnWriter>);
static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);

}  // namespace quillon
