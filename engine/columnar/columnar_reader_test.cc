/*
 * Runs the reader and the merge grouping on files built in memory. The first tests fix the footer
 * bytes, name lookup, key order, version handling and the grouping rules with exact expectations.
 * The last two cut a small file at each length and change its bytes one position at a time, then
 * push the result through exercise_file(), which goes on to exercise_handle() and
 * exercise_column(). Those helpers accept either a readable result or an error that acceptable()
 * admits, since damage may leave a file that still parses.
 */
#include "engine/columnar/columnar_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/columnar/columnar_test_util.h"
#include "engine/common/error.h"

namespace quillon {
namespace {

using columnar_testing::Bytes;
using columnar_testing::columnar_file;
using columnar_testing::dictionary_column;
using columnar_testing::ip_column;
using columnar_testing::key_of;
using columnar_testing::KeyRange;
using columnar_testing::NamedColumn;
using columnar_testing::numerical_column;
using columnar_testing::put_le;
using columnar_testing::Rows;
using columnar_testing::slice_of;
using columnar_testing::v1_multivalued_column;

using columnar_testing::corruption_comment;
using columnar_testing::describe;
using columnar_testing::ok_or_fail;

Bytes bytes_of(const DynamicColumnHandle& handle) {
  auto b = handle.file_slice().read_bytes();
  EXPECT_TRUE(b.ok());
  return Bytes(b->begin(), b->end());
}

std::vector<ColumnType> types_of(const std::vector<DynamicColumnHandle>& handles) {
  std::vector<ColumnType> out;
  for (const auto& h : handles) out.push_back(h.column_type());
  return out;
}

// One value per row. The tests also store these bytes under the I64, F64 and Bool codes, whose
// columns are built from u64 values as well.
Bytes u64_column(const std::vector<uint64_t>& values) {
  Rows<uint64_t> rows;
  for (uint64_t v : values) rows.push_back({v});
  return numerical_column(ColumnCardinality::kFull, rows);
}

// A column of another type fails the expectation and yields 0 instead of dereferencing null.
// UINT64_MAX stands for a row without a value, so callers compare with other numbers.
uint64_t first_u64(const DynamicColumnHandle& handle, uint32_t row) {
  auto column = ok_or_fail(handle.open());
  const auto* c = column.get<Column<uint64_t>>();
  EXPECT_NE(c, nullptr);
  return c == nullptr ? 0 : c->first(row).value_or(UINT64_MAX);
}

// A file body (column data and key table) with a footer written out here
// byte by byte.
Bytes with_footer(const Bytes& file, uint32_t version, uint32_t magic) {
  // Cuts off just the version and the magic, 4 bytes each; the table length and row count before
  // them stay as they were.
  Bytes out(file.begin(), file.end() - 8);
  put_le(out, version, 4);
  put_le(out, magic, 4);
  return out;
}

TEST(ColumnarReaderTest, FooterMagicAndVersion) {
  const Bytes column = u64_column({10, 20, 30});
  const Bytes file = columnar_file({{"x", ColumnType::kU64, column}}, 3);
  // The footer as the file format fixes it.
  const size_t table_len = file.size() - column.size() - 20;
  Bytes footer;
  put_le(footer, table_len, 8);
  // Row count 3, version 2 and the magic, lowest byte first. Literal bytes make the comparison
  // catch a change of byte order or field order in the writer.
  footer.insert(footer.end(), {3, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42});
  ASSERT_EQ(Bytes(file.end() - 20, file.end()), footer);

  // The same body can serve both versions because the handles are compared by their bytes and not
  // opened.
  for (uint32_t version : {1u, 2u}) {
    auto reader = ok_or_fail(ColumnarReader::open(slice_of(with_footer(file, version, 0x42777102))));
    EXPECT_EQ(reader.num_rows(), 3u);
    EXPECT_EQ(reader.format_version(), version);
    EXPECT_EQ(reader.num_columns(), 1u);
    auto handles = ok_or_fail(reader.read_columns("x"));
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].format_version(), version);
    EXPECT_EQ(bytes_of(handles[0]), column);
  }
  std::vector<Bytes> refused;
  // One flipped bit at a time, so a comparison that ignored part of the magic would let one of
  // these through.
  for (uint32_t bit = 0; bit < 32; ++bit) refused.push_back(with_footer(file, 2, 0x42777102u ^ (1u << bit)));
  // 0 and 3 lie just outside the accepted versions. 0x102 has 2 as its lowest byte and would pass
  // if the field were read as a single byte.
  for (uint32_t version : {0u, 3u, 0x102u, 0xFFFFFFFFu}) refused.push_back(with_footer(file, version, 0x42777102));
  for (const Bytes& f : refused) {
    auto r = ColumnarReader::open(slice_of(f));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(corruption_comment(r.error()), "Invalid data");
  }
}

TEST(ColumnarReaderTest, FileTooShortOrTableLongerThanFile) {
  const Bytes file = columnar_file({{"x", ColumnType::kU64, u64_column({1})}}, 1);
  std::vector<Bytes> damaged;
  // The last n bytes for n from 0 to 19. From n = 4 on these still end in the right magic, so it
  // is the length check that has to refuse them.
  for (size_t n = 0; n < 20; ++n) damaged.emplace_back(file.end() - n, file.end());
  const size_t body_len = file.size() - 20;
  // The first is too long by one byte, and the second would wrap a careless subtraction. A length
  // of 0 passes the length check and leaves the dictionary an empty slice, so there the refusal
  // has to come from opening the table.
  for (uint64_t table_len : {uint64_t{body_len + 1}, uint64_t{UINT64_MAX}, uint64_t{0}}) {
    Bytes f = file;
    // Overwrites the first 8 bytes of the footer, the table length, in little-endian order.
    for (int i = 0; i < 8; ++i) f[body_len + i] = static_cast<uint8_t>(table_len >> (8 * i));
    damaged.push_back(f);
  }
  for (const Bytes& f : damaged) {
    auto r = ColumnarReader::open(slice_of(f));
    ASSERT_FALSE(r.ok()) << f.size();
    EXPECT_EQ(r.error().kind(), QuillonError::Kind::kDataCorruption) << describe(r.error());
  }
}

TEST(ColumnarReaderTest, EmptyKeyTable) {
  // The row count comes from the footer and not from the columns, so a file without columns can
  // still have 7 rows.
  auto reader = ok_or_fail(ColumnarReader::open(slice_of(columnar_file(std::vector<NamedColumn>{}, 7))));
  EXPECT_EQ(reader.num_rows(), 7u);
  EXPECT_EQ(reader.num_columns(), 0u);
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow, and
  // "b" is one.
  for (const char* name : {"", "x", "a\x01" "b"}) EXPECT_TRUE(ok_or_fail(reader.read_columns(name)).empty());
  EXPECT_TRUE(ok_or_fail(reader.list_columns()).empty());
}

TEST(ColumnarReaderTest, ReadColumnsFindsExactlyTheName) {
  // Deliberately near misses: "ab" extends "a", and "a\x01b" sorts right behind the range scanned
  // for "a". The entries are not in key order, while the listing expected at the end is.
  const std::vector<NamedColumn> columns = {
      {"a", ColumnType::kU64, u64_column({1})},
      {"a", ColumnType::kStr, dictionary_column(ColumnCardinality::kFull, Rows<std::string>{{"t"}})},
      {"ab", ColumnType::kI64, u64_column({2})},
      {"", ColumnType::kBool, u64_column({1})},
      {"x", ColumnType::kStr, dictionary_column(ColumnCardinality::kFull, Rows<std::string>{{"s"}})},
      {"x", ColumnType::kI64, u64_column({3})},
      {std::string("a\x01" "b"), ColumnType::kF64, u64_column({4})},
  };
  auto reader = ok_or_fail(ColumnarReader::open(slice_of(columnar_file(columns, 1))));
  struct Case {
    std::string name;
    std::vector<ColumnType> types;
  };
  // Where a name has two types they are expected in type code order, so "x" gives I64 before Str
  // although it was added the other way round. "a\x01" is a mere prefix of a stored name and finds
  // nothing.
  const Case cases[] = {
      {"a", {ColumnType::kU64, ColumnType::kStr}},
      {"ab", {ColumnType::kI64}},
      {"", {ColumnType::kBool}},
      {"x", {ColumnType::kI64, ColumnType::kStr}},
      {"a\x01" "b", {ColumnType::kF64}},
      {"b", {}},
      {"a\x01", {}},
  };
  for (const Case& c : cases) {
    const auto handles = ok_or_fail(reader.read_columns(c.name));
    EXPECT_EQ(types_of(handles), c.types) << c.name;
    for (const auto& h : handles) {
      // Matched on name and type together, since "a" and "x" each have two columns.
      const auto it = std::find_if(columns.begin(), columns.end(), [&](const NamedColumn& col) {
        return col.name == c.name && col.type == h.column_type();
      });
      ASSERT_NE(it, columns.end());
      EXPECT_EQ(bytes_of(h), it->bytes) << c.name;
      EXPECT_TRUE(h.open().ok()) << c.name;
    }
  }
  EXPECT_EQ(first_u64(ok_or_fail(reader.read_columns("a"))[0], 0), 1u);

  const auto listed = ok_or_fail(reader.list_columns());
  std::vector<std::string> names;
  for (const auto& [name, handle] : listed) names.push_back(name + "/" + column_type_name(handle.column_type()));
  // Order of the raw keys: the empty name's key starts with 0x00 and comes first, and "a\x01b"
  // precedes "ab" because 0x01 is less than 'b'.
  EXPECT_EQ(names, (std::vector<std::string>{"/Bool", "a/U64", "a/Str", "a\x01" "b/F64", "ab/I64", "x/I64",
                                              "x/Str"}));
}

TEST(ColumnarReaderTest, Version1FileOpensItsMultivaluedIndexTheOldWay) {
  const Rows<uint64_t> rows = {{3, 1}, {}, {8}};
  // The last argument writes version 1 into the footer, which has to agree with the index layout
  // of the column bytes.
  const Bytes file = columnar_file({{"m", ColumnType::kU64, v1_multivalued_column(rows)}}, 3, 1);
  auto reader = ok_or_fail(ColumnarReader::open(slice_of(file)));
  EXPECT_EQ(reader.format_version(), 1u);
  const auto handles = ok_or_fail(reader.read_columns("m"));
  ASSERT_EQ(handles.size(), 1u);
  auto column = ok_or_fail(handles[0].open());
  const Column<uint64_t>& c = *column.get<Column<uint64_t>>();
  EXPECT_EQ(c.index.cardinality(), ColumnCardinality::kMultivalued);
  EXPECT_EQ(c.num_docs(), 3u);
  std::vector<uint64_t> values;
  c.values_for_doc(0, values);
  EXPECT_EQ(values, (std::vector<uint64_t>{3, 1}));
  std::vector<uint32_t> docs;
  // Doc 0 has two values between 1 and 8 but is expected once. Doc 2 holds exactly 8, so the upper
  // bound counts as inside, and the empty doc 1 is left out.
  c.get_docids_for_value_range(1, 8, {0, 3}, docs);
  EXPECT_EQ(docs, (std::vector<uint32_t>{0, 2}));
}

// A file whose key table holds the given keys over `data_len` bytes of
// column data, the ranges running on one after another.
Bytes file_with_keys(const std::vector<std::pair<Bytes, uint64_t>>& keys, size_t data_len) {
  // Lengths 2 and 2 give the ranges 0..2 and 2..4. data_len is independent of their sum, so a case
  // can describe a range that runs past the data.
  std::vector<KeyRange> entries;
  uint64_t at = 0;
  for (const auto& [key, len] : keys) {
    entries.push_back({key, {at, at + len}});
    at += len;
  }
  return columnar_file(Bytes(data_len, 0), entries, 1);
}

TEST(ColumnarReaderTest, DamagedKeysAreRefused) {
  const Bytes x_u64 = key_of("x", ColumnType::kU64);
  Bytes x_code9 = key_of("x", ColumnType::kU64);
  // The type code is the last byte of the key, so this leaves the name and separator intact.
  x_code9.back() = 9;
  // Comments of the DataCorruption expected; "" for any comment, nullptr
  // where the call succeeds.
  struct Case {
    const char* name;
    Bytes file;
    const char* read_comment;  // of read_columns("x")
    const char* listing_comment;  // of list_columns and group_columns
  };
  // The empty key and the key 0x01 sort before "x" 0x00, so read_columns("x") does not visit them
  // and succeeds, while a full walk stumbles on them. The unknown code and the bad range sit on
  // the key of "x" itself and fail both ways.
  const Case cases[] = {
      {"unknown code", file_with_keys({{x_code9, 4}}, 4), "Unknown column code `9`", "Unknown column code `9`"},
      {"empty key", file_with_keys({{{}, 2}, {x_u64, 2}}, 4), nullptr, "Empty column name."},
      {"key of one byte", file_with_keys({{{0x01}, 2}, {x_u64, 2}}, 4), nullptr, ""},
      {"range beyond the column data", file_with_keys({{x_u64, 10}}, 5), "", ""},
  };
  auto check = [](const char* expected, const QuillonError* error, const char* name) {
    if (expected == nullptr) {
      // describe(*error) is evaluated only if the expectation fails, and then error is not null.
      EXPECT_EQ(error, nullptr) << name << ": " << describe(*error);
      return;
    }
    // A failed ASSERT returns from the lambda, which protects the dereferences below; the loop
    // over the cases goes on.
    ASSERT_NE(error, nullptr) << name;
    if (*expected != 0) {
      EXPECT_EQ(corruption_comment(*error), expected) << name;
    } else {
      EXPECT_EQ(error->kind(), QuillonError::Kind::kDataCorruption) << name << ": " << describe(*error);
    }
  };
  for (const Case& c : cases) {
    auto reader = ok_or_fail(ColumnarReader::open(slice_of(c.file)));
    auto found = reader.read_columns("x");
    check(c.read_comment, found.ok() ? nullptr : &found.error(), c.name);
    auto listed = reader.list_columns();
    // Grouping decodes keys with the same helpers as the listing, hence the shared expectation.
    auto grouped = columnar_merge::group_columns({&reader}, {});
    check(c.listing_comment, listed.ok() ? nullptr : &listed.error(), c.name);
    check(c.listing_comment, grouped.ok() ? nullptr : &grouped.error(), c.name);
  }
}

TEST(ColumnarReaderTest, UnreadableKeyBlockIsAnErrorNotAnEmptyList) {
  const Bytes column = u64_column({5});
  Bytes file = columnar_file({{"x", ColumnType::kU64, column}}, 1);
  // The flag byte of the table's first block: a stored block now claims to
  // be compressed.
  file[column.size() + 4] = 1;
  // Opening succeeds because it reads the table's footer and index but not its key blocks. The
  // damage first shows when a stream loads the block, and without the final status() check it
  // would look like a table with no entries.
  auto reader = ok_or_fail(ColumnarReader::open(slice_of(file)));
  EXPECT_FALSE(reader.read_columns("x").ok());
  EXPECT_FALSE(reader.list_columns().ok());
  EXPECT_FALSE(columnar_merge::group_columns({&reader}, {}).ok());
}

TEST(ColumnarMergeTest, RequiredColumns) {
  using Required = std::vector<std::pair<std::string, ColumnType>>;
  const std::string conflict = "Required column conflicts with another required column of the same type category.";
  struct Case {
    Required required;
    size_t groups;  // 0: the conflict
  };
  // I64, U64 and F64 share the numerical category, so two different ones for the same name
  // conflict, even with "y" between them as in the second case. Str, Bytes and IpAddr are separate
  // categories and give three groups for one name.
  const Case cases[] = {
      {{{"x", ColumnType::kI64}, {"x", ColumnType::kU64}}, 0},
      {{{"x", ColumnType::kF64}, {"y", ColumnType::kF64}, {"x", ColumnType::kI64}}, 0},
      {{{"x", ColumnType::kI64}, {"x", ColumnType::kStr}}, 2},
      {{{"x", ColumnType::kI64}, {"x", ColumnType::kI64}}, 1},
      {{{"x", ColumnType::kStr}, {"x", ColumnType::kBytes}, {"x", ColumnType::kIpAddr}}, 3},
  };
  auto reader = ok_or_fail(ColumnarReader::open(slice_of(columnar_file(std::vector<NamedColumn>{}, 0))));
  for (const Case& c : cases) {
    // The same reader passed twice counts as two inputs, so each group needs two slots.
    auto r = columnar_merge::group_columns({&reader, &reader}, c.required);
    if (c.groups == 0) {
      ASSERT_FALSE(r.ok());
      // An error of the I/O kind and not DataCorruption, since the request is at fault and not the
      // file.
      ASSERT_EQ(r.error().kind(), QuillonError::Kind::kIoError);
      EXPECT_EQ((*r.error().io_error())->kind(), IoErrorKind::kInvalidInput);
      EXPECT_EQ((*r.error().io_error())->message(), conflict);
      continue;
    }
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), c.groups);
    for (const auto& [key, group] : *r) {
      EXPECT_EQ(group.columns.size(), 2u);
      // No input has any column, so the groups exist through the requirement alone and their slots
      // stay empty.
      EXPECT_FALSE(group.columns[0].has_value());
      EXPECT_FALSE(group.columns[1].has_value());
      ASSERT_TRUE(group.required_column_type.has_value());
      EXPECT_EQ(column_type_category(*group.required_column_type), key.second);
    }
  }
}

TEST(ColumnarMergeTest, GroupsByNameAndCategoryAcrossInputs) {
  // The trailing arguments are 1 row and version 1; the last file keeps the default version 2, so
  // the groups below mix both versions.
  const Bytes first = columnar_file(
      {
          {"x", ColumnType::kI64, u64_column({1})},
          {"x", ColumnType::kStr, dictionary_column(ColumnCardinality::kFull, Rows<std::string>{{"s"}})},
          {"y", ColumnType::kF64, u64_column({2})},
          {"z", ColumnType::kI64, u64_column({3})},
          {"z", ColumnType::kU64, u64_column({4})},
      },
      1, 1);
  // An input without columns must still take up slot 1, or the columns of the last file would move
  // out of slot 2.
  const Bytes middle = columnar_file(std::vector<NamedColumn>{}, 0);
  // "x" is U64 here and I64 in the first file, which must end in one numerical group. The name
  // "\xFF" is not valid UTF-8 and is expected back as the replacement character, EF BF BD.
  const Bytes last = columnar_file(
      {
          {"x", ColumnType::kU64, u64_column({5, 6})},
          {"x", ColumnType::kStr, dictionary_column(ColumnCardinality::kFull, Rows<std::string>{{"t"}, {"u"}})},
          {"\xFF", ColumnType::kBool, u64_column({1, 0})},
          {"a", ColumnType::kIpAddr, ip_column(ColumnCardinality::kFull, Rows<u128>{{1}, {2}})},
      },
      2);
  auto r0 = ok_or_fail(ColumnarReader::open(slice_of(first)));
  auto r1 = ok_or_fail(ColumnarReader::open(slice_of(middle)));
  auto r2 = ok_or_fail(ColumnarReader::open(slice_of(last)));
  // No file contains "w", so its group can come only from the requirement.
  auto groups = ok_or_fail(columnar_merge::group_columns({&r0, &r1, &r2}, {{"w", ColumnType::kDateTime}}));

  // Per group: the type in each slot (nothing for an empty slot).
  using Slots = std::vector<std::optional<ColumnType>>;
  using Key = std::pair<std::string, ColumnTypeCategory>;
  // In map order: by name bytes, so the replacement character with its leading 0xEF is last, and
  // for "x" the numerical group precedes the string group.
  const std::vector<std::pair<Key, Slots>> expected = {
      {{"a", ColumnTypeCategory::kIpAddr}, {std::nullopt, std::nullopt, ColumnType::kIpAddr}},
      {{"w", ColumnTypeCategory::kDateTime}, {std::nullopt, std::nullopt, std::nullopt}},
      {{"x", ColumnTypeCategory::kNumerical}, {ColumnType::kI64, std::nullopt, ColumnType::kU64}},
      {{"x", ColumnTypeCategory::kStr}, {ColumnType::kStr, std::nullopt, ColumnType::kStr}},
      {{"y", ColumnTypeCategory::kNumerical}, {ColumnType::kF64, std::nullopt, std::nullopt}},
      // Two numerical columns of one input: the later key keeps the slot.
      {{"z", ColumnTypeCategory::kNumerical}, {ColumnType::kU64, std::nullopt, std::nullopt}},
      {{"\xEF\xBF\xBD", ColumnTypeCategory::kBool}, {std::nullopt, std::nullopt, ColumnType::kBool}},
  };
  std::vector<std::pair<Key, Slots>> got;
  for (const auto& [key, group] : groups) {
    Slots slots;
    for (const auto& h : group.columns) slots.push_back(h ? std::optional(h->column_type()) : std::nullopt);
    got.emplace_back(key, slots);
    // Only "w" was demanded; columns found in the inputs must not set a required type.
    EXPECT_EQ(group.required_column_type.has_value(), key.first == "w") << key.first;
  }
  EXPECT_EQ(got, expected);

  const auto& x = groups.at({"x", ColumnTypeCategory::kNumerical});
  // Each handle keeps the version of its own file, without which the merged columns could not be
  // opened correctly.
  EXPECT_EQ(x.columns[0]->format_version(), 1u);
  EXPECT_EQ(x.columns[2]->format_version(), 2u);
  EXPECT_EQ(first_u64(*x.columns[2], 1), 6u);
  // Reads 4, the value of the U64 column, so the slot holds the later column's data and not just
  // its type.
  EXPECT_EQ(first_u64(*groups.at({"z", ColumnTypeCategory::kNumerical}).columns[0], 0), 4u);
}

TEST(ColumnarMergeTest, StackedRowOffsets) {
  std::vector<ColumnarReader> readers;
  for (uint32_t rows : {3u, 0u, 5u}) {
    readers.push_back(ok_or_fail(ColumnarReader::open(slice_of(columnar_file(std::vector<NamedColumn>{}, rows)))));
  }
  // The addresses are taken after the vector has stopped growing, because a reallocation would
  // leave them dangling. The empty second input repeats the offset 3.
  EXPECT_EQ(columnar_merge::stacked_row_offsets({&readers[0], &readers[1], &readers[2]}),
            (std::vector<uint32_t>{3, 3, 8}));
  EXPECT_TRUE(columnar_merge::stacked_row_offsets({}).empty());
}

// ---- damaged files ----

bool acceptable(const QuillonError& e) {
  // Damage may surface as either kind; any other kind fails the calling expectation.
  return e.kind() == QuillonError::Kind::kDataCorruption || e.kind() == QuillonError::Kind::kIoError;
}

// Calls the accessors with rows inside and outside the column. Returned values are mostly not
// compared, since damaged bytes may decode to anything; the point is that the calls return.
template <class T>
void exercise_column(const Column<T>& column) {
  const uint32_t num_docs = column.num_docs();
  (void)column.min_value();
  (void)column.max_value();
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < std::min<uint32_t>(num_docs, 64); ++r) rows.push_back(r);
  // The last row and the two past the end. With num_docs 0 the first wraps to the largest
  // uint32_t, which serves as a far out-of-range row.
  for (uint32_t r : {num_docs - 1, num_docs, num_docs + 1}) rows.push_back(r);
  for (uint32_t r : rows) {
    // A damaged count can promise billions of values in a few bytes; reading
    // them all is safe but pointless here.
    const RowRange range = column.index.value_row_ids(r);
    // The first comparison keeps the subtraction from wrapping. A reversed range is not skipped,
    // so the accessors have to cope with it too.
    if (range.end > range.start && range.end - range.start > 100000) continue;
    std::vector<T> values;
    column.values_for_doc(r, values);
    (void)column.first(r);
  }
  const RowRange window{0, std::min<uint32_t>(num_docs, 4096)};
  const RowRange positions = column.index.docid_range_to_rowids(window);
  // The same limit for the range query, which would otherwise walk the values of up to 4096 rows
  // with damaged counts.
  if (positions.end > positions.start && positions.end - positions.start > 1000000) return;
  std::vector<uint32_t> docs;
  // Searching from the column's own minimum to its maximum makes the filter as wide as the column
  // claims to be.
  column.get_docids_for_value_range(column.min_value(), column.max_value(), window, docs);
  // Strictly ascending, so a row with several matching values may appear only once. This has to
  // hold for damaged columns too.
  for (size_t i = 1; i < docs.size(); ++i) ASSERT_LT(docs[i - 1], docs[i]);
}

void exercise_handle(const DynamicColumnHandle& handle) {
  auto opened = handle.open();
  // Refusing to open is a valid outcome as long as the error kind is acceptable.
  if (!opened.ok()) {
    EXPECT_TRUE(acceptable(opened.error())) << describe(opened.error());
    return;
  }
  std::visit(
      [](const auto& c) {
        // A BytesColumn is exercised in two parts: its column of term ordinals like any other
        // column, then the lookup from ordinal to term.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, BytesColumn>) {
          exercise_column(c.term_ord_column);
          std::vector<uint8_t> term;
          const uint64_t n = c.num_terms();
          // The first two ordinals, the last, and one past the end. With no terms n - 1 wraps to
          // the largest uint64_t, so a lookup far outside the dictionary is tried as well.
          for (uint64_t ord : {uint64_t{0}, uint64_t{1}, n - 1, n}) {
            auto r = c.ord_to_bytes(ord, term);
            if (!r.ok()) {
              EXPECT_TRUE(acceptable(r.error())) << describe(r.error());
            }
          }
        } else {
          exercise_column(c);
        }
      },
      opened->column);
}

void exercise_file(const Bytes& file) {
  auto reader = ColumnarReader::open(slice_of(file));
  if (!reader.ok()) {
    EXPECT_TRUE(acceptable(reader.error())) << describe(reader.error());
    return;
  }
  auto listed = reader->list_columns();
  if (!listed.ok()) {
    EXPECT_TRUE(acceptable(listed.error())) << describe(listed.error());
  } else {
    // Handles are opened only if the whole listing succeeded, as a failed listing returns none.
    for (const auto& [name, handle] : *listed) exercise_handle(handle);
  }
  // The column names of small_file(). They are looked up even after a failed listing, because a
  // lookup visits a narrower key range and may still succeed.
  for (const char* name : {"u", "i", "f", "s", "ip", "d", "by", "b"}) {
    auto found = reader->read_columns(name);
    if (!found.ok()) {
      EXPECT_TRUE(acceptable(found.error())) << describe(found.error());
    }
  }
  // A single required column cannot conflict with another, so an error here has to come from the
  // file.
  auto grouped = columnar_merge::group_columns({&*reader, &*reader}, {{"u", ColumnType::kU64}});
  if (!grouped.ok()) {
    EXPECT_TRUE(acceptable(grouped.error())) << describe(grouped.error());
  }
}

// Every column type and cardinality in a few bytes; version 1 files hold
// their multivalued columns in the older index layout.
Bytes small_file(uint32_t version) {
  // Several values, none, and a repeated value, so the index has an empty row between filled ones.
  const Rows<uint64_t> multi = {{1, 2}, {}, {3, 3, 4}};
  // Version 1 has "f" as its one multivalued column and makes "s" optional. The equal values of
  // "d" give a minimum that matches the maximum, and one address in "ip" needs more than 64 bits.
  return columnar_file(
      {
          {"u", ColumnType::kU64, numerical_column(ColumnCardinality::kFull, Rows<uint64_t>{{7}, {9}, {1000}})},
          {"i", ColumnType::kI64, numerical_column(ColumnCardinality::kOptional, Rows<uint64_t>{{5}, {}, {1}})},
          {"f", ColumnType::kF64,
           version == 1 ? v1_multivalued_column(multi) : numerical_column(ColumnCardinality::kMultivalued, multi)},
          {"s", ColumnType::kStr,
           dictionary_column(version == 1 ? ColumnCardinality::kOptional : ColumnCardinality::kMultivalued,
                             version == 1 ? Rows<std::string>{{"b"}, {}, {"c"}} : Rows<std::string>{{"b", "a"}, {}, {"c"}})},
          {"by", ColumnType::kBytes, dictionary_column(ColumnCardinality::kOptional, Rows<std::string>{{}, {"q"}, {}})},
          {"ip", ColumnType::kIpAddr, ip_column(ColumnCardinality::kOptional, Rows<u128>{{1}, {}, {u128{1} << 90}})},
          {"d", ColumnType::kDateTime, numerical_column(ColumnCardinality::kFull, Rows<uint64_t>{{1}, {1}, {1}})},
          {"b", ColumnType::kBool, numerical_column(ColumnCardinality::kFull, Rows<uint64_t>{{0}, {1}, {1}})},
      },
      3, version);
}

TEST(ColumnarReaderTest, EveryTruncationIsRefusedOrReadSafely) {
  for (uint32_t version : {1u, 2u}) {
    const Bytes file = small_file(version);
    auto reader = ok_or_fail(ColumnarReader::open(slice_of(file)));
    const auto listed = ok_or_fail(reader.list_columns());
    ASSERT_EQ(listed.size(), 8u);
    // Shows that the undamaged file opens fully, so refusals further down come from the cut.
    for (const auto& [name, handle] : listed) EXPECT_TRUE(handle.open().ok()) << name;
    exercise_file(file);
    for (size_t n = 0; n < file.size(); ++n) {
      SCOPED_TRACE("version " + std::to_string(version) + " length " + std::to_string(n));
      exercise_file(Bytes(file.begin(), file.begin() + n));
      // The tail keeps a valid footer while it is at least 20 bytes long. Cutting 10 bytes of
      // column data moves the split back by 10, so intact table entries now point at shifted bytes
      // or past the end. The prefix above instead has arbitrary bytes where the footer is
      // expected.
      exercise_file(Bytes(file.begin() + n, file.end()));
    }
  }
}

TEST(ColumnarReaderTest, EverySingleByteChangeIsRefusedOrReadSafely) {
  for (uint32_t version : {1u, 2u}) {
    const Bytes file = small_file(version);
    for (size_t pos = 0; pos < file.size(); ++pos) {
      const uint8_t b = file[pos];
      // Six single-bit flips plus the two extremes, which turn lengths and counts very small or
      // very large.
      const uint8_t changed[] = {static_cast<uint8_t>(b ^ 0x01), static_cast<uint8_t>(b ^ 0x02),
                                 static_cast<uint8_t>(b ^ 0x04), static_cast<uint8_t>(b ^ 0x10),
                                 static_cast<uint8_t>(b ^ 0x40), static_cast<uint8_t>(b ^ 0x80),
                                 0x00, 0xFF};
      for (uint8_t value : changed) {
        // 0x00 and 0xFF can equal the original byte, which would leave the file undamaged; the
        // flips always differ from it.
        if (value == b) continue;
        Bytes damaged = file;
        damaged[pos] = value;
        // Names the version, position and value in failure messages, including those raised inside
        // the helpers.
        SCOPED_TRACE("version " + std::to_string(version) + " byte " + std::to_string(pos) + " set to " +
                     std::to_string(damaged[pos]));
        exercise_file(damaged);
      }
    }
  }
}

}  // namespace
}  // namespace quillon
