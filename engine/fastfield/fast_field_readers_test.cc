/*
 * Tests the lookups on small columnar files built in memory: a ColumnarWriter is filled,
 * serialize_columnar turns it into bytes, and open_readers joins those bytes with a schema. Since
 * schema and columns are set up separately, a test can make them disagree, for example with a
 * column whose field is not fast or a field without any column. The cases tell apart the three
 * outcomes a caller can meet: a value, a successful none, and an error of a given kind, often with
 * its exact text.
 */
#include "engine/fastfield/fast_field_readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/columnar_writer.h"
#include "engine/common/error.h"
#include "engine/directory/write_ptr.h"

namespace quillon {
namespace {

// ---- building segments ----

std::vector<uint8_t> serialize_columnar(ColumnarWriter writer, uint32_t num_rows) {
  // The buffer is shared with the VecWriter, so the bytes can still be read here once the write
  // pointer has been terminated. The checks are EXPECTs because gtest's ASSERT macros need a
  // function that returns void.
  auto out = std::make_shared<std::vector<uint8_t>>();
  WritePtr write_ptr(std::make_unique<VecWriter>(out));
  const auto written = std::move(writer).serialize(num_rows, write_ptr);
  EXPECT_TRUE(written.ok());
  EXPECT_TRUE(write_ptr.terminate().ok());
  return *out;
}

FastFieldReaders open_readers(std::vector<uint8_t> bytes, std::shared_ptr<const Schema> schema) {
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(OwnedBytes::from_vec(std::move(bytes))),
                                        std::move(schema));
  // There is no reader to return after a failure, and ASSERT cannot be used in a function with a
  // return value, so a broken test segment stops the run.
  if (!readers.ok()) panic("cannot open the test segment: " + readers.error().to_string());
  return std::move(readers).value();
}

// A segment of `num_rows` rows without any column.
FastFieldReaders empty_segment(std::shared_ptr<const Schema> schema, uint32_t num_rows = 3) {
  return open_readers(serialize_columnar(ColumnarWriter(), num_rows), std::move(schema));
}

// ---- building schemas ----

NumericOptions numeric(bool fast) { return NumericOptions{.indexed = true, .fast = fast, .stored = true}; }

TextOptions text(bool fast) {
  return TextOptions{.stored = true, .fast = FastFieldTextOptions::is_enabled(fast)};
}

JsonObjectOptions json_object(bool fast, bool expand_dots) {
  return JsonObjectOptions{.stored = true,
                           .fast = FastFieldTextOptions::is_enabled(fast),
                           .expand_dots_enabled = expand_dots};
}

std::shared_ptr<const Schema> make_schema(std::vector<FieldEntry> entries) {
  SchemaBuilder builder;
  for (FieldEntry& entry : entries) builder.add_field(std::move(entry));
  return std::make_shared<const Schema>(std::move(builder).build());
}

// The argument must already carry its quotes and escapes, because resolve_field_path puts the
// quoted path into its message.
std::string not_fast_message(std::string_view quoted_path) {
  return "Field " + std::string(quoted_path) + " is not configured as fast field";
}

// This text differs from not_fast_message in more than the name: it has backticks, the words "a
// fast field" and a closing full stop. The tests compare whole messages, so the two cannot share
// one helper.
constexpr char kPathHashMissing[] = "Field `path_hash` is missing or is not configured as a fast field.";

// ---- column names ----

TEST(FastFieldReadersTest, ResolvesFieldNamesAndJsonPathsToColumnNames) {
  // Two JSON fields differ only in whether they expand dots, a third has a dot in its own name,
  // and the text and number fields serve the cases that put a path after a field without JSON
  // options.
  const auto schema = make_schema({
      FieldEntry("attrs", FieldType::new_json_object(json_object(true, false))),
      FieldEntry("dotted", FieldType::new_json_object(json_object(true, true))),
      FieldEntry("my.obj", FieldType::new_json_object(json_object(true, true))),
      FieldEntry("title", FieldType::new_str(text(true))),
      FieldEntry("size", FieldType::new_u64(numeric(true))),
  });
  // Resolving a path reads only the schema, so a segment without columns is enough.
  const FastFieldReaders readers = empty_segment(schema);

  struct Case {
    std::string path;
    std::optional<std::string> column_name;
  };
  // The literals are split after \x01 because a hex escape takes in every hex digit that follows:
  // in "\x01color" the c would become part of the escape.
  const Case cases[] = {
      {"size", std::string("size")},
      {"title", std::string("title")},
      {"attrs", std::string("attrs")},
      // Without expanded dots an escaped dot stays inside its segment.
      {"attrs.color.name", std::string("attrs\x01" "color\x01" "name")},
      {"attrs.color\\.name", std::string("attrs\x01" "color.name")},
      // With expanded dots both spellings reach the same column.
      {"dotted.color.name", std::string("dotted\x01" "color\x01" "name")},
      {"dotted.color\\.name", std::string("dotted\x01" "color\x01" "name")},
      // The field's own name keeps its dot even where the path's dots expand.
      {"my.obj.a.b", std::string("my.obj\x01" "a\x01" "b")},
      {"my.obj.a\\.b", std::string("my.obj\x01" "a\x01" "b")},
      // Paths into fields that are not JSON objects, and unknown fields.
      {"title.lang", std::nullopt},
      {"size.x", std::nullopt},
      {"nothing", std::nullopt},
      {"nothing.at.all", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto resolved = readers.resolve_field_path(c.path);
    ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
    EXPECT_EQ(*resolved, c.column_name);
  }
}

TEST(FastFieldReadersTest, FastnessFollowsEachFieldTypesOption) {
  struct Case {
    const char* name;
    FieldType field_type;
    bool fast;
  };
  // Two rows are easy to get wrong: a facet field is fast with its default options, and a text
  // field is fast when its fast option names a tokenizer instead of using is_enabled.
  const Case cases[] = {
      {"u64", FieldType::new_u64(numeric(true)), true},
      {"u64_slow", FieldType::new_u64(numeric(false)), false},
      {"i64", FieldType::new_i64(numeric(true)), true},
      {"f64_slow", FieldType::new_f64(numeric(false)), false},
      {"bool", FieldType::new_bool(numeric(true)), true},
      {"date", FieldType::new_date(DateOptions{.fast = true}), true},
      {"date_slow", FieldType::new_date(DateOptions{.indexed = true}), false},
      {"bytes", FieldType::new_bytes(BytesOptions{.fast = true}), true},
      {"bytes_slow", FieldType::new_bytes(BytesOptions{.indexed = true}), false},
      {"ip", FieldType::new_ip_addr(IpAddrOptions{.fast = true}), true},
      {"ip_slow", FieldType::new_ip_addr(IpAddrOptions{.stored = true}), false},
      {"facet", FieldType::new_facet(FacetOptions{}), true},
      {"text", FieldType::new_str(text(true)), true},
      {"text_slow", FieldType::new_str(text(false)), false},
      {"text_tok", FieldType::new_str(TextOptions{.fast = FastFieldTextOptions::enabled_with_tokenizer(
                                                      TokenizerName("raw"))}),
       true},
      {"json_slow", FieldType::new_json_object(json_object(false, false)), false},
  };
  // All the fields share one schema and are named after their cases, so each lookup must read the
  // options of its own entry.
  std::vector<FieldEntry> entries;
  for (const Case& c : cases) entries.emplace_back(c.name, c.field_type);
  const FastFieldReaders readers = empty_segment(make_schema(std::move(entries)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = readers.resolve_field_path(c.name);
    if (c.fast) {
      ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
      EXPECT_EQ(*resolved, std::optional<std::string>(c.name));
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error().kind(), QuillonError::Kind::kInvalidArgument);
      // text() returns a pointer, so it is checked with ASSERT before the next line reads through
      // it.
      ASSERT_NE(resolved.error().text(), nullptr);
      EXPECT_EQ(*resolved.error().text(), not_fast_message("\"" + std::string(c.name) + "\""));
    }
  }
}

// ---- fields that are not fast ----

TEST(FastFieldReadersTest, EveryAccessRefusesAFieldThatIsNotFastEvenWhenItHasAColumn) {
  const auto schema = make_schema({
      FieldEntry("count", FieldType::new_u64(numeric(false))),
      FieldEntry("attrs", FieldType::new_json_object(json_object(false, false))),
      FieldEntry("path_hash", FieldType::new_u64(numeric(false))),
  });
  // The segment does hold columns under these names: the schema decides.
  ColumnarWriter writer;
  // The value 5 would fit a signed column too, so the type is stated. With a real U64 column in
  // place, u64_column would succeed if the schema did not refuse the field first.
  writer.force_column_type("count", ColumnType::kU64, false);
  ASSERT_TRUE(writer.record_numerical(0, "count", NumericalValue::u64(5)).ok());
  writer.force_column_type("path_hash", ColumnType::kU64, false);
  ASSERT_TRUE(writer.record_numerical(0, "path_hash", NumericalValue::u64(9)).ok());
  // This is the column name that the path attrs.a"b would resolve to if attrs were fast, so that
  // case also has a matching column.
  writer.record_str(0, "attrs\x01" "a\"b", "x");
  const FastFieldReaders readers = open_readers(serialize_columnar(std::move(writer), 1), schema);
  // The same schema over a segment without columns must give the same errors, which shows that the
  // refusal does not depend on the file.
  const FastFieldReaders without_columns = empty_segment(schema);

  struct Case {
    std::string path;
    std::string text;  // the InvalidArgument payload
  };
  // In the last case the path holds one backslash and the expected text, a raw literal, holds two,
  // because quoting doubles it.
  const Case cases[] = {
      {"count", not_fast_message(R"("count")")},
      {"path_hash", not_fast_message(R"("path_hash")")},
      // The requested path is shown as written, quotes and backslashes escaped.
      {"attrs.a\"b", not_fast_message(R"("attrs.a\"b")")},
      {"attrs.color\\.name", not_fast_message(R"("attrs.color\\.name")")},
  };
  for (const FastFieldReaders* segment : {&readers, &without_columns}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      // A failed ASSERT_NE leaves only this lambda. It guards the dereference after it, but the
      // test goes on with the next accessor.
      const auto check = [&](const QuillonError& error) {
        EXPECT_EQ(error.kind(), QuillonError::Kind::kInvalidArgument);
        ASSERT_NE(error.text(), nullptr);
        EXPECT_EQ(*error.text(), c.text);
      };
      const auto resolved = segment->resolve_field_path(c.path);
      ASSERT_FALSE(resolved.ok());
      check(resolved.error());
      // The type asked for does not matter here, since the path is resolved before any column is
      // looked up. The same holds for str_column on the numeric fields and u64_column on the JSON
      // paths.
      const auto handle = segment->typed_column_handle(c.path, ColumnType::kU64);
      ASSERT_FALSE(handle.ok());
      check(handle.error());
      const auto str = segment->str_column(c.path);
      ASSERT_FALSE(str.ok());
      check(str.error());
      const auto u64 = segment->u64_column(c.path);
      ASSERT_FALSE(u64.ok());
      check(u64.error());
    }
  }
}

// ---- finding columns by type ----

TEST(FastFieldReadersTest, TypedColumnHandlePicksTheRequestedTypeAmongTheNamesColumns) {
  const auto schema = make_schema({
      FieldEntry("attrs", FieldType::new_json_object(json_object(true, false))),
      FieldEntry("title", FieldType::new_str(text(true))),
  });
  // A number in row 0, a text in row 1 and a boolean in row 2 under one name give three columns,
  // among which typed_column_handle has to choose.
  const std::string mixed = "attrs\x01" "v";
  ColumnarWriter writer;
  // 1 << 63 is one more than the largest int64_t, so the value cannot be kept in a signed column.
  // The cases below rely on this when they expect kU64 to be found and kI64 not.
  ASSERT_TRUE(writer.record_numerical(0, mixed, NumericalValue::u64(uint64_t{1} << 63)).ok());
  writer.record_str(1, mixed, "red");
  writer.record_bool(2, mixed, true);
  writer.record_str(0, "title", "hello");
  const FastFieldReaders readers = open_readers(serialize_columnar(std::move(writer), 3), schema);

  struct Case {
    std::string path;
    ColumnType type;
    bool found;
  };
  // The misses have different causes: a known name without that type, a JSON path without columns
  // (attrs.w), a path into a text field (title.lang) and an unknown field. Each must be a
  // successful none.
  const Case cases[] = {
      {"attrs.v", ColumnType::kU64, true},   {"attrs.v", ColumnType::kStr, true},
      {"attrs.v", ColumnType::kBool, true},  {"attrs.v", ColumnType::kI64, false},
      {"attrs.v", ColumnType::kBytes, false}, {"attrs.w", ColumnType::kStr, false},
      {"title", ColumnType::kStr, true},     {"title", ColumnType::kU64, false},
      {"title.lang", ColumnType::kStr, false}, {"nothing", ColumnType::kStr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + column_type_name(c.type));
    const auto handle = readers.typed_column_handle(c.path, c.type);
    ASSERT_TRUE(handle.ok()) << handle.error().to_string();
    ASSERT_EQ(handle->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*handle)->column_type(), c.type);
    }
  }
}

TEST(FastFieldReadersTest, StrColumnReadsTermsPerDocument) {
  const auto schema = make_schema({
      FieldEntry("title", FieldType::new_str(text(true))),
      FieldEntry("attrs", FieldType::new_json_object(json_object(true, true))),
  });
  ColumnarWriter writer;
  writer.record_str(0, "title", "pear");
  // Row 1 is left out on purpose, so the column has four rows but only three values.
  writer.record_str(2, "title", "apple");
  writer.record_str(3, "title", "fig");
  writer.record_str(3, "attrs\x01" "color\x01" "name", "blue");
  const FastFieldReaders readers = open_readers(serialize_columnar(std::move(writer), 4), schema);

  const auto title = readers.str_column("title");
  ASSERT_TRUE(title.ok()) << title.error().to_string();
  ASSERT_TRUE(title->has_value());
  // The first star opens the Result and the second the optional. The reference stays valid because
  // title lives until the end of the test.
  const BytesColumn& column = **title;
  EXPECT_EQ(column.num_terms(), 3u);
  EXPECT_EQ(column.num_rows(), 4u);
  const std::optional<std::string> expected[] = {"pear", std::nullopt, "apple", "fig"};
  for (uint32_t row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    // The output vectors are declared inside the loop, so nothing left from an earlier row can
    // satisfy the checks.
    std::vector<uint64_t> ords;
    column.term_ords(row, ords);
    if (!expected[row]) {
      EXPECT_TRUE(ords.empty());
      continue;
    }
    ASSERT_EQ(ords.size(), 1u);
    std::vector<uint8_t> term;
    const auto found = column.ord_to_bytes(ords[0], term);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(*found);
    EXPECT_EQ(std::string(term.begin(), term.end()), *expected[row]);
  }
  // The terms are kept in byte order, so "pear" is the greatest.
  std::vector<uint64_t> pear;
  // The ordinals are apple 0, fig 1 and pear 2, although pear was recorded first.
  column.term_ords(0, pear);
  EXPECT_EQ(pear, std::vector<uint64_t>{2});

  // The field expands dots, so the escaped dot becomes a separator and the path reaches the column
  // recorded above with three segments.
  const auto color = readers.str_column("attrs.color\\.name");
  ASSERT_TRUE(color.ok()) << color.error().to_string();
  ASSERT_TRUE(color->has_value());
  EXPECT_EQ((*color)->num_terms(), 1u);
}

TEST(FastFieldReadersTest, StrColumnIsNoneWithoutAStrColumn) {
  const auto schema = make_schema({
      FieldEntry("title", FieldType::new_str(text(true))),
      FieldEntry("attrs", FieldType::new_json_object(json_object(true, false))),
  });
  ColumnarWriter writer;
  // Columns of other types under the same names do not count.
  ASSERT_TRUE(writer.record_numerical(0, "title", NumericalValue::i64(-1)).ok());
  // This column has the type kBytes, not kStr, so str_column must pass over it even though the
  // name matches.
  writer.record_bytes(0, "attrs\x01" "k", std::vector<uint8_t>{1, 2});
  const FastFieldReaders with_other_columns = open_readers(serialize_columnar(std::move(writer), 1), schema);
  const FastFieldReaders without_columns = empty_segment(schema);

  for (const FastFieldReaders* readers : {&with_other_columns, &without_columns}) {
    // The first two paths have columns of other types in one of the segments, the third goes into
    // a text field, and the last names no field. All four must give a successful none in both
    // segments.
    for (const char* path : {"title", "attrs.k", "title.lang", "nothing"}) {
      SCOPED_TRACE(path);
      const auto column = readers->str_column(path);
      ASSERT_TRUE(column.ok()) << column.error().to_string();
      EXPECT_FALSE(column->has_value());
    }
  }
}

// ---- the path-hash column ----

TEST(FastFieldReadersTest, PathHashColumnGivesEachDocumentsValue) {
  // The path field is not fast, which has no effect here: the lookup goes by the name path_hash
  // alone.
  const auto schema = make_schema({
      FieldEntry("path", FieldType::new_str(text(false))),
      FieldEntry("path_hash", FieldType::new_u64(numeric(true))),
  });
  // Document 2 has no value (indexed before the field was filled in); the
  // others cover the whole u64 range.
  const std::optional<uint64_t> hashes[] = {0x0123456789abcdefULL, std::numeric_limits<uint64_t>::max(),
                                            std::nullopt, 0, 0x8000000000000000ULL};
  ColumnarWriter writer;
  // Zero would fit a signed column and the largest uint64_t would not, so the type is fixed before
  // any value is recorded.
  writer.force_column_type("path_hash", ColumnType::kU64, false);
  for (uint32_t doc = 0; doc < 5; ++doc) {
    if (hashes[doc]) {
      ASSERT_TRUE(writer.record_numerical(doc, "path_hash", NumericalValue::u64(*hashes[doc])).ok());
    }
  }
  const FastFieldReaders readers = open_readers(serialize_columnar(std::move(writer), 5), schema);

  const auto column = readers.u64_column_path_hash();
  ASSERT_TRUE(column.ok()) << column.error().to_string();
  EXPECT_EQ(column->num_docs(), 5u);
  for (uint32_t doc = 0; doc < 5; ++doc) {
    SCOPED_TRACE(doc);
    // The range gives the places of this document's values, and it is empty for document 2. Values
    // must be read at range.start and not at the document number, since the two need not agree
    // once a document has no value.
    const RowRange range = column->index.value_row_ids(doc);
    if (!hashes[doc]) {
      EXPECT_EQ(range.start, range.end);
      continue;
    }
    ASSERT_EQ(range.end, range.start + 1);
    EXPECT_EQ(column->values->get_val(range.start), *hashes[doc]);
  }
}

TEST(FastFieldReadersTest, PathHashMissingIsASchemaError) {
  const auto with_field = make_schema({FieldEntry("path_hash", FieldType::new_u64(numeric(true)))});
  const auto without_field = make_schema({FieldEntry("size", FieldType::new_u64(numeric(true)))});
  const auto json_only = make_schema({FieldEntry("attrs", FieldType::new_json_object(json_object(true, false)))});

  // Here the field is fast and the name matches, but the column is signed. The value 4 would fit a
  // uint64_t, yet the lookup must not convert it.
  ColumnarWriter other_type;
  other_type.force_column_type("path_hash", ColumnType::kI64, false);
  ASSERT_TRUE(other_type.record_numerical(0, "path_hash", NumericalValue::i64(4)).ok());
  const std::vector<uint8_t> i64_segment = serialize_columnar(std::move(other_type), 1);
  ColumnarWriter present;
  present.force_column_type("path_hash", ColumnType::kU64, false);
  ASSERT_TRUE(present.record_numerical(0, "path_hash", NumericalValue::u64(4)).ok());
  const std::vector<uint8_t> u64_segment = serialize_columnar(std::move(present), 1);

  struct Case {
    const char* what;
    FastFieldReaders readers;
  };
  // The first two cases resolve the name and then find no U64 column. The last two stop at the
  // schema, although their segment holds a fitting column. The message must be the same for all
  // four.
  const Case cases[] = {
      {"segment written before the field existed", empty_segment(with_field)},
      {"column of another type", open_readers(i64_segment, with_field)},
      {"schema without the field", open_readers(u64_segment, without_field)},
      {"schema with only a JSON field", open_readers(u64_segment, json_only)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto column = c.readers.u64_column_path_hash();
    ASSERT_FALSE(column.ok());
    EXPECT_EQ(column.error().kind(), QuillonError::Kind::kSchemaError);
    ASSERT_NE(column.error().text(), nullptr);
    EXPECT_EQ(*column.error().text(), kPathHashMissing);
  }
  // The general accessor names the field it was asked for.
  const auto size = open_readers(u64_segment, without_field).u64_column("size");
  // In this schema size is a fast field, but the segment holds only path_hash, so the name
  // resolves and it is the column that is missing.
  ASSERT_FALSE(size.ok());
  ASSERT_NE(size.error().text(), nullptr);
  EXPECT_EQ(*size.error().text(), "Field `size` is missing or is not configured as a fast field.");
}

// ---- damaged files ----

TEST(FastFieldReadersTest, DamagedFilesAreErrorsNotMissingColumns) {
  const auto schema = make_schema({
      FieldEntry("path_hash", FieldType::new_u64(numeric(true))),
      FieldEntry("title", FieldType::new_str(text(true))),
  });
  ColumnarWriter writer;
  writer.force_column_type("path_hash", ColumnType::kU64, false);
  ASSERT_TRUE(writer.record_numerical(0, "path_hash", NumericalValue::u64(77)).ok());
  writer.record_str(0, "title", "t");
  const std::vector<uint8_t> good = serialize_columnar(std::move(writer), 1);

  {
    std::vector<uint8_t> bad_magic = good;
    // One changed bit in the file's last byte is enough to make open itself fail, before any
    // column is asked for.
    bad_magic.back() ^= 0x01;
    const auto readers =
        FastFieldReaders::open(FileSlice::from_bytes(OwnedBytes::from_vec(std::move(bad_magic))), schema);
    ASSERT_FALSE(readers.ok());
    EXPECT_EQ(readers.error().kind(), QuillonError::Kind::kDataCorruption);
  }

  // A column whose trailing length points beyond its bytes: the error of the
  // opening reaches the caller instead of a "missing" answer.
  const FastFieldReaders intact = open_readers(good, schema);
  // The intact readers show where each column lies, and the damage goes into a copy. The slice
  // offsets are used as positions in the whole vector, so they must count from the start of the
  // file.
  std::vector<uint8_t> damaged = good;
  for (const char* name : {"path_hash", "title"}) {
    const auto handles = intact.columnar()->read_columns(name);
    ASSERT_TRUE(handles.ok());
    ASSERT_EQ(handles->size(), 1u);
    const FileSlice& slice = (*handles)[0].file_slice();
    // With fewer than four bytes, the loop below would start before this column and damage
    // whatever lies in front of it.
    ASSERT_GE(slice.len(), 4u);
    for (size_t i = slice.end() - 4; i < slice.end(); ++i) damaged[i] = 0xFF;
  }
  // Opening still has to succeed here, or open_readers would panic. The damage lies inside the
  // columns and is met only when handle->open() reads one of them.
  const FastFieldReaders readers = open_readers(damaged, schema);
  const auto path_hash = readers.u64_column_path_hash();
  ASSERT_FALSE(path_hash.ok());
  EXPECT_EQ(path_hash.error().kind(), QuillonError::Kind::kDataCorruption);
  const auto title = readers.str_column("title");
  ASSERT_FALSE(title.ok());
  EXPECT_EQ(title.error().kind(), QuillonError::Kind::kDataCorruption);
}

}  // namespace
}  // namespace quillon
