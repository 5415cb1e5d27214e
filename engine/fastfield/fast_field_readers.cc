/*
 * Answers column lookups in four steps, each method building on the one before: the schema turns
 * the path into a column name, the columnar file lists the columns of that name, the wanted type
 * picks one, and the column is opened. A lookup that finds nothing travels as an empty optional
 * inside a successful result, and errors leave by the QUILLON_TRY_ASSIGN lines. Only u64_column
 * turns an empty answer into an error.
 */
#include "engine/fastfield/fast_field_readers.h"

#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/json_path.h"
#include "engine/common/text_forms.h"

namespace quillon {

Result<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_file,
                                                std::shared_ptr<const Schema> schema) {
  QUILLON_TRY_ASSIGN(ColumnarReader columnar, ColumnarReader::open(fast_file));
  return FastFieldReaders(std::make_shared<const ColumnarReader>(std::move(columnar)), std::move(schema));
}

Result<std::optional<std::string>> FastFieldReaders::resolve_field_path(std::string_view field_path) const {
  const auto found = schema_->find_field_by_path(field_path);
  if (!found) return std::optional<std::string>();
  const auto& [field, json_path] = *found;
  const FieldEntry& entry = schema_->get_field_entry(field);
  const JsonObjectOptions* json_options = entry.field_type().json_object_options();
  // This test comes before the fast check, so a path that goes into a field without JSON options
  // gives none even when that field is not fast.
  if (!json_path.empty() && json_options == nullptr) return std::optional<std::string>();
  if (!entry.is_fast()) {
    return QuillonError::invalid_argument("Field " + quote_text(field_path) + " is not configured as fast field");
  }
  if (json_path.empty()) return std::optional<std::string>(entry.name());

  // The field name is never split at its dots; only the path inside the
  // object follows the field's expand-dots setting.
  JsonPathWriter writer;
  writer.push(entry.name());
  writer.set_expand_dots(json_options->expand_dots_enabled);
  for (const std::string& segment : split_json_path(json_path)) writer.push(segment);
  return std::optional<std::string>(std::string(writer.as_str()));
}

Result<std::optional<DynamicColumnHandle>> FastFieldReaders::typed_column_handle(std::string_view field_path,
                                                                                 ColumnType type) const {
  QUILLON_TRY_ASSIGN(const std::optional<std::string> column_name, resolve_field_path(field_path));
  if (!column_name) return std::optional<DynamicColumnHandle>();
  // One name can have several columns of different types, as when a JSON path held a number in one
  // document and a text in another. The loop compares types exactly and does no conversion.
  QUILLON_TRY_ASSIGN(std::vector<DynamicColumnHandle> handles, columnar_->read_columns(*column_name));
  for (DynamicColumnHandle& handle : handles) {
    if (handle.column_type() == type) return std::optional<DynamicColumnHandle>(std::move(handle));
  }
  return std::optional<DynamicColumnHandle>();
}

Result<std::optional<BytesColumn>> FastFieldReaders::str_column(std::string_view field_path) const {
  QUILLON_TRY_ASSIGN(const std::optional<DynamicColumnHandle> handle,
                     typed_column_handle(field_path, ColumnType::kStr));
  if (!handle) return std::optional<BytesColumn>();
  QUILLON_TRY_ASSIGN(DynamicColumn column, handle->open());
  if (column.type != ColumnType::kStr) return std::optional<BytesColumn>();
  BytesColumn* bytes_column = std::get_if<BytesColumn>(&column.column);
  if (bytes_column == nullptr) return std::optional<BytesColumn>();
  return std::optional<BytesColumn>(std::move(*bytes_column));
}

Result<Column<uint64_t>> FastFieldReaders::u64_column(std::string_view field_name) const {
  QUILLON_TRY_ASSIGN(const std::optional<DynamicColumnHandle> handle,
                     typed_column_handle(field_name, ColumnType::kU64));
  if (handle) {
    QUILLON_TRY_ASSIGN(DynamicColumn column, handle->open());
    if (Column<uint64_t>* u64_column = std::get_if<Column<uint64_t>>(&column.column)) {
      return std::move(*u64_column);
    }
  }
  // Three cases end here: an unknown field, a field without a column in this segment, and a column
  // of another type. A field that is not fast has already returned InvalidArgument above.
  return QuillonError::schema_error("Field `" + std::string(field_name) +
                                    "` is missing or is not configured as a fast field.");
}

Result<Column<uint64_t>> FastFieldReaders::u64_column_path_hash() const { return u64_column("path_hash"); }

}  // namespace quillon
