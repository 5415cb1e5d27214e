/*
 * Opens a columnar file from its tail and turns the entries of its key table into column handles.
 * open() uses the footer to split the body into column data and key table. read_columns(),
 * list_columns() and group_columns() then stream that table and pass its entries through the
 * shared helpers, which decode the type code and the name and check the byte range. A bad entry
 * ends the call with an error, so a caller gets no partial list. Column bytes are sliced here but
 * not decoded; that waits until a handle is opened.
 */
#include "engine/columnar/columnar_reader.h"

#include <string>
#include <utility>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/little_endian.h"
#include "engine/common/text_forms.h"
#include "engine/sstable/value_codec.h"

namespace quillon {

namespace {

// The column type in the last byte of a column key.
Result<ColumnType> key_column_type(std::span<const uint8_t> key) {
  // back() on an empty span is undefined, so an empty key has to be turned away first. The scan in
  // read_columns() cannot meet one, because its start key holds at least the 0x00.
  if (key.empty()) return columnar_error(invalid_data("Empty column name."));
  const uint8_t code = key.back();
  const std::optional<ColumnType> type = column_type_from_code(code);
  if (!type) return columnar_error(invalid_data("Unknown column code `" + std::to_string(code) + "`"));
  return *type;
}

// The column name of a key: everything before the 0x00 separator and the
// type code, with invalid UTF-8 replaced.
Result<std::string> key_column_name(std::span<const uint8_t> key) {
  // Keeps size() - 2 from wrapping. A key of three bytes, "x" 0x00 code, gives a name of one byte;
  // a key of two bytes gives the empty name.
  if (key.size() < 2) return columnar_corruption("Column key without name separator");
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(key.data()), key.size() - 2));
}

// The handle of a key-table entry; its range must lie within the column data.
Result<DynamicColumnHandle> make_handle(const FileSlice& column_data, const RangeValue& range, ColumnType type,
                                        uint32_t format_version) {
  // Together the two tests bound start as well. Over 5 bytes of data, 0..10 is refused, while the
  // empty range 5..5 passes.
  if (range.start > range.end || range.end > column_data.len()) {
    return columnar_corruption("Column range " + std::to_string(range.start) + ".." + std::to_string(range.end) +
                   " outside the column data of " + std::to_string(column_data.len()) + " bytes");
  }
  return DynamicColumnHandle(column_data.slice(range.start, range.end), type, format_version);
}

}  // namespace

Result<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  const size_t len = file.len();
  // Must come before the subtraction, which would wrap for a shorter file.
  if (len < kColumnarFooterLen) return columnar_corruption("Columnar file shorter than its footer");
  const size_t body_len = len - kColumnarFooterLen;
  auto footer_read = file.read_bytes_slice(body_len, len);
  if (!footer_read.ok()) return columnar_error(std::move(footer_read).error());
  // A bare pointer into footer_read, which has to stay alive until the last get_le below.
  const uint8_t* footer = footer_read->data();
  const uint64_t sstable_len = get_le(footer, 8);
  const uint32_t num_rows = static_cast<uint32_t>(get_le(footer + 8, 4));
  const uint32_t format_version = static_cast<uint32_t>(get_le(footer + 12, 4));
  const uint32_t magic = static_cast<uint32_t>(get_le(footer + 16, 4));
  // The accepted version is kept and handed to each handle, because the layout of a column's index
  // depends on it.
  if (magic != kColumnarMagic || (format_version != 1 && format_version != 2)) {
    return columnar_error(invalid_data("Invalid data"));
  }
  // Compared as 64 bits, before the cast to size_t and the subtraction, so a huge length can
  // neither be truncated nor wrap. With a body of 100 bytes and a table of 30, split is 70.
  if (sstable_len > body_len) return columnar_corruption("Column-key table longer than the columnar file");
  const size_t split = body_len - static_cast<size_t>(sstable_len);
  FileSlice column_data = file.slice(0, split);
  QUILLON_TRY_ASSIGN(SSTableDictionary dictionary,
                     columnar_result(SSTableDictionary::open(file.slice(split, body_len))));
  // Copies of the reader share this one dictionary.
  return ColumnarReader(std::make_shared<const SSTableDictionary>(std::move(dictionary)), std::move(column_data),
                        num_rows, format_version);
}

Result<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
  std::vector<uint8_t> start_key(name.begin(), name.end());
  start_key.push_back(0x00);
  std::vector<uint8_t> end_key = start_key;
  // The scan covers keys that begin with the name and 0x00. For "a" it runs from 61 00 up to but
  // excluding 61 01, which leaves out "ab" (61 62 ..) and "a\x01b" (61 01 62 ..).
  end_key.back() = 0x01;
  QUILLON_TRY_ASSIGN(auto stream, columnar_result(column_dictionary_->stream_range<RangeValueReader>(
                                      KeyBound::included(start_key), KeyBound::excluded(end_key))));
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) {
    QUILLON_TRY_ASSIGN(const ColumnType type, key_column_type(stream.key()));
    QUILLON_TRY_ASSIGN(DynamicColumnHandle handle, make_handle(column_data_, stream.value(), type, format_version_));
    handles.push_back(std::move(handle));
  }
  // advance() answers false for a damaged block as well as for the end.
  QUILLON_TRY(columnar_result(stream.status()));
  return handles;
}

// Walks the whole table, so one bad key anywhere fails the listing, whereas read_columns() fails
// just for keys in its own range.
Result<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::list_columns() const {
  QUILLON_TRY_ASSIGN(auto stream, columnar_result(column_dictionary_->stream<RangeValueReader>()));
  std::vector<std::pair<std::string, DynamicColumnHandle>> columns;
  while (stream.advance()) {
    QUILLON_TRY_ASSIGN(const ColumnType type, key_column_type(stream.key()));
    QUILLON_TRY_ASSIGN(std::string name, key_column_name(stream.key()));
    QUILLON_TRY_ASSIGN(DynamicColumnHandle handle, make_handle(column_data_, stream.value(), type, format_version_));
    columns.emplace_back(std::move(name), std::move(handle));
  }
  QUILLON_TRY(columnar_result(stream.status()));
  return columns;
}

namespace columnar_merge {

Result<GroupedColumns> group_columns(const std::vector<const ColumnarReader*>& readers,
                                     const std::vector<std::pair<std::string, ColumnType>>& required_columns) {
  GroupedColumns groups;
  // Finds or creates a group. The slots are sized on creation, one empty slot per reader, so
  // columns[i] below is in range for required groups and for those found in the inputs.
  auto group_of = [&](std::string name, ColumnType type) -> ColumnGroup& {
    auto [it, inserted] = groups.try_emplace({std::move(name), column_type_category(type)});
    if (inserted) it->second.columns.resize(readers.size());
    return it->second;
  };
  // Required columns go first, so each gets a group even if no input has the column.
  for (const auto& [name, type] : required_columns) {
    ColumnGroup& group = group_of(name, type);
    // Repeating the same type is harmless. I64 and then U64 for one name meet in the numerical
    // group and conflict, while I64 and Str land in separate groups.
    if (!group.required_column_type) {
      group.required_column_type = type;
    } else if (*group.required_column_type != type) {
      return QuillonError::from_io_error(IoError(
          IoErrorKind::kInvalidInput, "Required column conflicts with another required column of the same type category."));
    }
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    const ColumnarReader& reader = *readers[i];
    QUILLON_TRY_ASSIGN(auto stream, columnar_result(reader.column_dictionary().stream<RangeValueReader>()));
    while (stream.advance()) {
      QUILLON_TRY_ASSIGN(const ColumnType type, key_column_type(stream.key()));
      QUILLON_TRY_ASSIGN(std::string name, key_column_name(stream.key()));
      QUILLON_TRY_ASSIGN(DynamicColumnHandle handle,
                         make_handle(reader.column_data(), stream.value(), type, reader.format_version()));
      // A plain assignment: if one input has two columns of this name and category, the one later
      // in key order stays.
      group_of(std::move(name), type).columns[i] = std::move(handle);
    }
    QUILLON_TRY(columnar_result(stream.status()));
  }
  return groups;
}

// Running totals: inputs of 3, 0 and 5 rows give 3, 3, 8. Input i ends at element i and starts at
// the element before it, or at 0 for the first.
std::vector<uint32_t> stacked_row_offsets(const std::vector<const ColumnarReader*>& readers) {
  std::vector<uint32_t> offsets;
  offsets.reserve(readers.size());
  uint32_t total = 0;
  for (const ColumnarReader* reader : readers) {
    total += reader->num_rows();
    offsets.push_back(total);
  }
  return offsets;
}

}  // namespace columnar_merge

}  // namespace quillon
