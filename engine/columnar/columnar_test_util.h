// Helpers of the column reading tests: column bytes and ".fast" files built
// from the section writers, with the file footer written out byte by byte.
// Header-only; include from tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/columnar/column_index.h"
#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/columnar/column_type.h"
#include "engine/columnar/column_values.h"
#include "engine/columnar/compact_space.h"
#include "engine/columnar/dictionary_column_writer.h"
#include "engine/sstable/sstable_writer.h"
#include "engine/sstable/test_tables.h"

namespace quillon::columnar_testing {

using Bytes = std::vector<uint8_t>;
// The values of each row, in stored order.
template <class T>
using Rows = std::vector<std::vector<T>>;

inline void put_le(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Collects what the column index writer needs from per-row values.
template <class T>
struct Flattened {
  std::vector<T> values;
  std::vector<uint32_t> value_rows;
  std::vector<uint32_t> starts;  // one per value row, plus the total
};

template <class T>
Flattened<T> flatten(const Rows<T>& rows) {
  Flattened<T> f;
  for (uint32_t r = 0; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    f.value_rows.push_back(r);
    f.starts.push_back(static_cast<uint32_t>(f.values.size()));
    f.values.insert(f.values.end(), rows[r].begin(), rows[r].end());
  }
  f.starts.push_back(static_cast<uint32_t>(f.values.size()));
  return f;
}

// The column index of `rows`; full rows must hold one value each, optional
// rows at most one.
template <class T>
Bytes column_index_bytes(ColumnCardinality card, const Rows<T>& rows) {
  const Flattened<T> f = flatten(rows);
  const uint32_t num_rows = static_cast<uint32_t>(rows.size());
  Bytes out;
  Result<uint32_t, IoError> written = uint32_t{0};
  switch (card) {
    case ColumnCardinality::kFull:
      written = column_index::serialize_column_index(FullIndexInput{}, out);
      break;
    case ColumnCardinality::kOptional:
      written = column_index::serialize_column_index(OptionalIndexInput{f.value_rows, num_rows}, out);
      break;
    case ColumnCardinality::kMultivalued:
      written = column_index::serialize_column_index(
          MultivaluedIndexInput{OptionalIndexInput{f.value_rows, num_rows}, f.starts}, out);
      break;
  }
  EXPECT_TRUE(written.ok());
  return out;
}

// The multivalued column index of the older file version: the start offsets
// of every row (rows without values included) and the total.
template <class T>
Bytes v1_multivalued_index_bytes(const Rows<T>& rows) {
  std::vector<uint64_t> starts = {0};
  for (const auto& row : rows) starts.push_back(starts.back() + row.size());
  Bytes out = {2};
  EXPECT_TRUE(column_values::serialize_u64_based_column_values(iterable_of(starts), kStartOffsetCodecs, out).ok());
  return out;
}

inline Bytes u64_values_bytes(const std::vector<uint64_t>& values,
                              std::span<const ColumnCodecType> codecs = kColumnValuesCodecs) {
  Bytes out;
  auto written = column_values::serialize_u64_based_column_values(iterable_of(values), codecs, out);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().to_string());
  return out;
}

// index | values | u32 index length.
inline Bytes assemble_column(const Bytes& index, const Bytes& values) {
  Bytes out = index;
  out.insert(out.end(), values.begin(), values.end());
  put_le(out, index.size(), 4);
  return out;
}

inline Bytes numerical_column(ColumnCardinality card, const Rows<uint64_t>& rows,
                              std::span<const ColumnCodecType> codecs = kColumnValuesCodecs) {
  return assemble_column(column_index_bytes(card, rows), u64_values_bytes(flatten(rows).values, codecs));
}

inline Bytes v1_multivalued_column(const Rows<uint64_t>& rows,
                                   std::span<const ColumnCodecType> codecs = kColumnValuesCodecs) {
  return assemble_column(v1_multivalued_index_bytes(rows), u64_values_bytes(flatten(rows).values, codecs));
}

inline Bytes ip_column(ColumnCardinality card, const Rows<u128>& rows) {
  const std::vector<u128> values = flatten(rows).values;
  Bytes out;
  EXPECT_TRUE(compact_space::serialize_u128_column_values(
                  [&](const std::function<void(u128)>& visit) {
                    for (u128 v : values) visit(v);
                  },
                  out)
                  .ok());
  return assemble_column(column_index_bytes(card, rows), out);
}

// A str or bytes column of `rows` (terms as text).
inline Bytes dictionary_column(ColumnCardinality card, const Rows<std::string>& rows) {
  std::vector<std::string> names;
  std::vector<TermIdOperation> ops;
  for (uint32_t r = 0; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    ops.push_back(TermIdOperation::new_row(r));
    for (const auto& term : rows[r]) {
      auto it = std::find(names.begin(), names.end(), term);
      if (it == names.end()) it = names.insert(names.end(), term);
      ops.push_back(TermIdOperation::value(static_cast<uint32_t>(it - names.begin())));
    }
  }
  std::vector<DictionaryTerm> terms;
  for (uint32_t i = 0; i < names.size(); ++i) {
    terms.push_back({{reinterpret_cast<const uint8_t*>(names[i].data()), names[i].size()}, i});
  }
  DictionaryColumnBuffers buffers;
  Bytes out;
  EXPECT_TRUE(dictionary_column::serialize_dictionary_column(card, static_cast<uint32_t>(rows.size()), false, terms,
                                                              ops, buffers, out)
                  .ok());
  return out;
}

struct KeyRange {
  Bytes key;
  RangeValue range;
};

inline Bytes key_of(std::string_view name, ColumnType type) { return column_key(name, type); }

// column data | key table | u64 table length | u32 rows | u32 version |
// u32 magic. Keys must be given in increasing order, ranges contiguous.
inline Bytes columnar_file(const Bytes& column_data, const std::vector<KeyRange>& keys, uint32_t num_rows,
                           uint32_t version = 2, uint32_t magic = 0x42777102) {
  sstable_testing::MemorySink sink;
  RangeSSTableWriter writer(sink.write_ptr());
  for (const KeyRange& k : keys) EXPECT_TRUE(writer.insert(std::span<const uint8_t>(k.key), k.range).ok());
  EXPECT_TRUE(std::move(writer).finish().ok());
  Bytes out = column_data;
  out.insert(out.end(), sink.bytes->begin(), sink.bytes->end());
  put_le(out, sink.bytes->size(), 8);
  put_le(out, num_rows, 4);
  put_le(out, version, 4);
  put_le(out, magic, 4);
  return out;
}

struct NamedColumn {
  std::string name;
  ColumnType type;
  Bytes bytes;
};

// A file of the given columns, laid out in key order.
inline Bytes columnar_file(std::vector<NamedColumn> columns, uint32_t num_rows, uint32_t version = 2) {
  std::sort(columns.begin(), columns.end(), [](const NamedColumn& a, const NamedColumn& b) {
    return key_of(a.name, a.type) < key_of(b.name, b.type);
  });
  Bytes data;
  std::vector<KeyRange> keys;
  for (const NamedColumn& c : columns) {
    const uint64_t start = data.size();
    data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    keys.push_back({key_of(c.name, c.type), {start, data.size()}});
  }
  return columnar_file(data, keys, num_rows, version);
}

inline FileSlice slice_of(const Bytes& bytes) { return FileSlice::from_bytes(OwnedBytes::from_vec(bytes)); }

inline std::string describe(const QuillonError& e) { return e.debug_string(); }

// The comment of a DataCorruption, or a description of what came instead.
inline std::string corruption_comment(const QuillonError& e) {
  if (e.kind() != QuillonError::Kind::kDataCorruption) return "<not corruption: " + describe(e) + ">";
  return e.data_corruption()->comment();
}

template <class T>
T ok_or_fail(Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : describe(r.error()));
  return std::move(r).value();
}

}  // namespace quillon::columnar_testing
