// A segment's access to its fast fields.
//
// Wraps the segment's columnar file together with the index schema: turns a
// field name, or a dotted path into a JSON field, into the name its columns
// carry in the file, checks that the field is a fast field, and finds and
// opens the column of the wanted type.
//
// Column names: a field's own name; for a path into a JSON field, the field
// name followed by each path segment, every segment preceded by 0x01 (see
// JsonPathWriter). An escaped dot stays inside its segment unless the field
// expands dots, in which case it becomes a separator as well.
//
// Results: "none" (std::nullopt) when the path names no field or the
// segment has no column of the wanted type; errors for fields that are not
// fast and for files that cannot be read (damage is DataCorruption, failed
// reads IoError, as the columnar reader reports them).
//
// Thread safety: immutable; copies share the reader and the schema, and any
// number of threads may open columns through them at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/columnar/column.h"
#include "engine/columnar/column_type.h"
#include "engine/columnar/columnar_reader.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/schema/schema.h"

namespace quillon {

class FastFieldReaders {
 public:
  // Opens the body of a segment's ".fast" file (its common footer already
  // removed). The columnar reader's error is returned unchanged.
  static Result<FastFieldReaders> open(const FileSlice& fast_file, std::shared_ptr<const Schema> schema);

  // The columnar file itself, for callers that list or open columns on
  // their own.
  const std::shared_ptr<const ColumnarReader>& columnar() const { return columnar_; }

  // The column name of a field name or dotted JSON path; none when the path
  // names no field or goes into a field that is not a JSON object. A field
  // that is not fast fails with InvalidArgument, whether or not the segment
  // has columns for it.
  Result<std::optional<std::string>> resolve_field_path(std::string_view field_path) const;

  // The column of type `type` under the path; none when the path resolves to
  // nothing or the segment has no such column.
  Result<std::optional<DynamicColumnHandle>> typed_column_handle(std::string_view field_path,
                                                                 ColumnType type) const;

  // The Str column (dictionary and ordinals) under the path, opened.
  Result<std::optional<BytesColumn>> str_column(std::string_view field_path) const;

  // The U64 column of the field; a missing column (or field) is a
  // SchemaError: "Field `{name}` is missing or is not configured as a fast
  // field."
  Result<Column<uint64_t>> u64_column(std::string_view field_name) const;
  // u64_column("path_hash"): the hash of each document's normalised path.
  Result<Column<uint64_t>> u64_column_path_hash() const;

 private:
  FastFieldReaders(std::shared_ptr<const ColumnarReader> columnar, std::shared_ptr<const Schema> schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  std::shared_ptr<const ColumnarReader> columnar_;
  std::shared_ptr<const Schema> schema_;
};

}  // namespace quillon
