// Reading a ".fast" file: the columns of a segment, found by name.
//
// File layout (after the common footer has been removed), little-endian:
//   column data | column-key table (sorted string table, S bytes) |
//   u64 S | u32 num_rows | u32 format version (1 or 2) | u32 magic 0x42777102
// The key table maps name + 0x00 + type code to the column's byte range in
// the column data.
//
// Opening reads the 20-byte footer and the key table's own footer and index;
// column data is only sliced, never copied. Damage is DataCorruption (see
// columnar_error), failed reads stay IoError.
//
// Thread safety: immutable after open; share freely.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/columnar/column.h"
#include "engine/columnar/column_type.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/sstable_dictionary.h"

namespace quillon {

class ColumnarReader {
 public:
  static Result<ColumnarReader> open(const FileSlice& file);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t format_version() const { return format_version_; }
  uint64_t num_columns() const { return column_dictionary_->num_terms(); }

  // Every column stored under exactly `name`, in ascending type code; empty
  // when there is none.
  Result<std::vector<DynamicColumnHandle>> read_columns(std::string_view name) const;
  // Every column of the file in key order, with its name.
  Result<std::vector<std::pair<std::string, DynamicColumnHandle>>> list_columns() const;

  const SSTableDictionary& column_dictionary() const { return *column_dictionary_; }
  const FileSlice& column_data() const { return column_data_; }

 private:
  ColumnarReader(std::shared_ptr<const SSTableDictionary> column_dictionary, FileSlice column_data,
                 uint32_t num_rows, uint32_t format_version)
      : column_dictionary_(std::move(column_dictionary)),
        column_data_(std::move(column_data)),
        num_rows_(num_rows),
        format_version_(format_version) {}

  std::shared_ptr<const SSTableDictionary> column_dictionary_;
  FileSlice column_data_;
  uint32_t num_rows_;
  uint32_t format_version_;
};

// Finding the columns of several segments that a merge combines.
namespace columnar_merge {

// One group: the column of each input (none where an input lacks it) and
// the type a merge demands for it, if any.
struct ColumnGroup {
  std::vector<std::optional<DynamicColumnHandle>> columns;
  std::optional<ColumnType> required_column_type;
};

// Ordered by the name's bytes (a prefix first), then by category rank.
using GroupedColumns = std::map<std::pair<std::string, ColumnTypeCategory>, ColumnGroup>;

Result<GroupedColumns> group_columns(const std::vector<const ColumnarReader*>& readers,
                                     const std::vector<std::pair<std::string, ColumnType>>& required_columns);

// Element i is the number of rows of inputs 0 to i.
std::vector<uint32_t> stacked_row_offsets(const std::vector<const ColumnarReader*>& readers);

}  // namespace columnar_merge

}  // namespace quillon
