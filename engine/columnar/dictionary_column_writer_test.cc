/*
 * Checks the dictionary column writer by recording small columns, serializing them and reading the
 * parts back. `Recording` plays the part of the recorder: it gives out term ids and logs the
 * operations that `write` hands to the serializer. `split` then cuts the result at its trailer,
 * and the dictionary, index and value sections are opened with their own readers. One test also
 * compares the complete column byte for byte, and the last one passes inconsistent ids and expects
 * a panic.
 */
#include "engine/columnar/dictionary_column_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "engine/common/panic.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/sstable_dictionary.h"

namespace quillon {
namespace {

using Bytes = std::vector<uint8_t>;
using Op = TermIdOperation;

// A view only: the string must outlive the span and stay unchanged.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The top byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
// fit in a signed int.
uint32_t read_u32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Terms given ids in order of first appearance, and the log of recording
// rows of terms (an empty row logs nothing).
struct Recording {
  std::vector<std::string> names;  // index = term id
  std::vector<Op> ops;

  // A repeated term gets its earlier id back, so `names` stays free of duplicates, as the
  // serializer requires. The search is linear, which is good enough for the sizes used here.
  uint32_t id_of(const std::string& term) {
    for (uint32_t i = 0; i < names.size(); ++i) {
      if (names[i] == term) return i;
    }
    names.push_back(term);
    return static_cast<uint32_t>(names.size() - 1);
  }
  void row(uint32_t r, const std::vector<std::string>& terms) {
    if (terms.empty()) return;
    ops.push_back(Op::new_row(r));
    for (const auto& t : terms) ops.push_back(Op::value(id_of(t)));
  }
  // The spans point into `names`, so the result is valid only while this recording lives and takes
  // no new terms.
  std::vector<DictionaryTerm> terms() const {
    std::vector<DictionaryTerm> out;
    for (uint32_t i = 0; i < names.size(); ++i) out.push_back({span_of(names[i]), i});
    return out;
  }
};

// The leading 0xEE stands for data already in the sink. It must survive the call, and it is
// stripped so that callers see offsets counted from the start of the column.
Bytes write(const Recording& rec, ColumnCardinality card, uint32_t num_rows, bool sort_within_row,
            DictionaryColumnBuffers& buffers) {
  Bytes out = {0xEE};  // the column is appended after what the sink holds
  auto terms = rec.terms();
  auto res = dictionary_column::serialize_dictionary_column(card, num_rows, sort_within_row, terms,
                                                            rec.ops, buffers, out);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(out.front(), 0xEE);
  return Bytes(out.begin() + 1, out.end());
}

// The column split at its trailer.
struct Parts {
  Bytes dictionary, index, values;
};

// The last four bytes give the dictionary length and the four before them the index length.
// Whatever remains between the index and the trailer is the value section.
Parts split(const Bytes& col) {
  EXPECT_GE(col.size(), 8u);
  const uint32_t c = read_u32(col, col.size() - 8);
  const uint32_t d = read_u32(col, col.size() - 4);
  // Summed in 64 bits so that two large lengths cannot wrap around and pass the check.
  EXPECT_LE(uint64_t{c} + d + 8, col.size());
  return {Bytes(col.begin(), col.begin() + d), Bytes(col.begin() + d, col.begin() + d + c),
          Bytes(col.begin() + d + c, col.end() - 8)};
}

// Expected value bytes come from the same serializer the column writer calls. Comparing with them
// checks which ordinals are stored and where, not the codec's own encoding.
Bytes value_section(const std::vector<uint64_t>& ordinals) {
  Bytes out;
  EXPECT_TRUE(column_values::serialize_u64_based_column_values(iterable_of(ordinals), kColumnValuesCodecs, out)
                  .ok());
  return out;
}

std::vector<uint64_t> read_values(const Bytes& section) {
  auto res = column_values::load_u64_based_column_values(OwnedBytes::from_vec(section));
  EXPECT_TRUE(res.ok());
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < (*res)->num_vals(); ++i) out.push_back((*res)->get_val(i));
  return out;
}

SSTableDictionary open_dictionary(const Bytes& bytes) {
  auto res = SSTableDictionary::open(FileSlice::from_bytes(OwnedBytes::from_vec(bytes)));
  EXPECT_TRUE(res.ok());
  return std::move(*res);
}

TEST(DictionaryColumnWriter, FullColumnExactBytes) {
  // b, a, ab get the ids 0, 1, 2; sorted a, ab, b they have the ordinals
  // 1, 2, 0 (remap [2, 0, 1]).
  Recording rec;
  rec.row(0, {"b"});
  rec.row(1, {"a"});
  rec.row(2, {"ab"});
  DictionaryColumnBuffers buffers;
  const Bytes col = write(rec, ColumnCardinality::kFull, 3, false, buffers);

  // One block: length, uncompressed flag, entries (add << 4 | keep, suffix),
  // end marker, empty block index, footer (index offset 15, 3 keys, v3).
  const Bytes dictionary = {0x07, 0, 0, 0, 0x00, 0x10, 'a', 0x11, 'b', 0x10, 'b', 0, 0, 0, 0,
                            0,    0, 0, 0, 0,    0,    0,   0,    15,  0,    0,   0, 0, 0, 0,
                            0,    3, 0, 0, 0,    0,    0,   0,    0,   3,    0,   0, 0};
  Bytes want = dictionary;
  want.push_back(0x00);  // full column index
  const Bytes ordinals = value_section({2, 0, 1});
  want.insert(want.end(), ordinals.begin(), ordinals.end());
  // Trailer: an index length of 1 for the single byte pushed above, then the dictionary length,
  // which is small enough to fit in its lowest byte.
  want.insert(want.end(), {1, 0, 0, 0, static_cast<uint8_t>(dictionary.size()), 0, 0, 0});
  EXPECT_EQ(col, want);
  EXPECT_EQ(read_values(split(col).values), (std::vector<uint64_t>{2, 0, 1}));

  auto dict = open_dictionary(split(col).dictionary);
  EXPECT_EQ(dict.num_terms(), 3u);
  EXPECT_EQ(dict.term_ord("ab").value(), (TermOrdinal{true, 1}));
}

// The two bytes of `high` are above 0x7F. Compared as signed chars they would be negative and sort
// before "B" instead of last.
TEST(DictionaryColumnWriter, TermsSortByUnsignedBytes) {
  // Ids follow first appearance; ordinals follow unsigned byte order.
  const std::string high = "\xC3\xA9";
  Recording rec;
  for (const std::string& t : {std::string("a"), std::string("B"), high, std::string(""),
                               std::string("ab"), std::string("a")}) {
    // Each row logs two operations, a mark and a value, so half the log size is the next row
    // number: sizes 0, 2, 4 give rows 0, 1, 2.
    rec.row(static_cast<uint32_t>(rec.ops.size() / 2), {t});
  }
  DictionaryColumnBuffers buffers;
  const Bytes col = write(rec, ColumnCardinality::kFull, 6, false, buffers);
  // Sorted: "", B, a, ab, high.
  EXPECT_EQ(read_values(split(col).values), (std::vector<uint64_t>{2, 1, 4, 0, 3, 2}));
  auto dict = open_dictionary(split(col).dictionary);
  EXPECT_EQ(dict.num_terms(), 5u);
  EXPECT_EQ(dict.term_ord("").value(), (TermOrdinal{true, 0}));
  EXPECT_EQ(dict.term_ord(high).value(), (TermOrdinal{true, 4}));
}

TEST(DictionaryColumnWriter, OptionalColumnStoresRowsOfValues) {
  Recording rec;
  rec.row(2, {"x"});
  rec.row(7, {"a"});
  DictionaryColumnBuffers buffers;
  // If the writer did not clear these, rows 99 and 100 and the value 5 would show up in the new
  // column.
  buffers.optional_rows = {99, 100};  // stale content from an earlier column
  buffers.values = {5};
  const Bytes col = write(rec, ColumnCardinality::kOptional, 10, false, buffers);
  const Parts parts = split(col);
  // "x" is recorded first but sorts after "a", so row 2 holds ordinal 1 and row 7 holds ordinal 0.
  EXPECT_EQ(read_values(parts.values), (std::vector<uint64_t>{1, 0}));
  ASSERT_FALSE(parts.index.empty());
  EXPECT_EQ(parts.index[0], 0x01);
  auto index = ColumnIndex::open(OwnedBytes::from_vec(parts.index), 2);
  ASSERT_TRUE(index.ok());
  const OptionalIndex* opt = index->optional_index();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->num_rows(), 10u);
  ASSERT_EQ(opt->num_non_null_rows(), 2u);
  EXPECT_EQ(opt->select(0), 2u);
  EXPECT_EQ(opt->select(1), 7u);
}

TEST(DictionaryColumnWriter, MultivaluedKeepsOrderUnlessSortedWithinRow) {
  // Terms a and x only; row 0 records x, x, a; row 1 nothing; row 2 x, a;
  // row 3 the single value x.
  struct Case {
    bool sort_within_row;
    std::vector<uint64_t> ordinals;
  };
  // By bytes, a has ordinal 0 and x has 1, so row 0 is stored as 1, 1, 0 or, when sorted, as 0, 1,
  // 1. Sorting over the whole column would instead put both zeros first.
  const Case cases[] = {
      {false, {1, 1, 0, 1, 0, 1}},
      {true, {0, 1, 1, 0, 1, 1}},
  };
  DictionaryColumnBuffers buffers;  // shared: each column clears it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort_within_row);
    Recording rec;
    rec.row(0, {"x", "x", "a"});
    rec.row(2, {"x", "a"});
    rec.row(3, {"x"});
    const Bytes col = write(rec, ColumnCardinality::kMultivalued, 4, c.sort_within_row, buffers);
    const Parts parts = split(col);
    EXPECT_EQ(read_values(parts.values), c.ordinals);
    auto index = ColumnIndex::open(OwnedBytes::from_vec(parts.index), 2);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->cardinality(), ColumnCardinality::kMultivalued);
    // The same ranges are expected in both cases, because sorting moves values only within a row.
    // Row 1 has no values and is expected as the empty range {0, 0}, not {3, 3}.
    const RowRange want[] = {{0, 3}, {0, 0}, {3, 5}, {5, 6}};
    for (uint32_t row = 0; row < 4; ++row) {
      const RowRange got = index->value_row_ids(row);
      EXPECT_EQ(got.start, want[row].start) << row;
      EXPECT_EQ(got.end, want[row].end) << row;
    }
  }
}

TEST(DictionaryColumnWriter, LargeDictionaryGetsBlockIndex) {
  Recording rec;
  const uint32_t n = 3000;
  for (uint32_t i = 0; i < n; ++i) {
    char buf[32];
    // 7919 and 3000 share no factor, so the product modulo n visits each number below n once, in
    // scattered order: i = 1 gives 1919. Zero padding makes byte order equal numeric order, so a
    // term's ordinal is the number in its name.
    std::snprintf(buf, sizeof buf, "term-%08u", (i * 7919u) % n);
    rec.row(i, {buf});
  }
  DictionaryColumnBuffers buffers;
  const Bytes col = write(rec, ColumnCardinality::kFull, n, false, buffers);
  const Parts parts = split(col);
  EXPECT_EQ(parts.dictionary.size() + parts.index.size() + parts.values.size() + 8, col.size());
  auto dict = open_dictionary(parts.dictionary);
  EXPECT_EQ(dict.num_terms(), n);
  EXPECT_TRUE(std::holds_alternative<SSTableIndexV3>(dict.index().variant()));
  // A block at position 1 shows that the terms did not all fit in the first block.
  EXPECT_TRUE(dict.index().get_block(1).has_value());
  const std::vector<uint64_t> ordinals = read_values(parts.values);
  ASSERT_EQ(ordinals.size(), n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ordinals[i], (i * 7919u) % n) << i;
  EXPECT_EQ(dict.term_ord("term-00002999").value(), (TermOrdinal{true, 2999}));
}

// Covers both places where an id is checked.
TEST(DictionaryColumnWriter, TermIdOutsideDictionaryPanics) {
  const std::string a = "a";
  const DictionaryTerm terms[] = {{span_of(a), 0}};
  DictionaryColumnBuffers buffers;
  Bytes out;
  // One term means the only valid id is 0, so logged id 1 is already out of range.
  const Op bad_log[] = {Op::new_row(0), Op::value(1)};
  EXPECT_THROW((void)dictionary_column::serialize_dictionary_column(ColumnCardinality::kFull, 1, false, terms,
                                                                    bad_log, buffers, out),
               Panic);
  // Here the log is fine, but the term itself carries id 4 in a dictionary of one. The panic comes
  // while `remap` is being filled, before the log is read.
  const DictionaryTerm bad_terms[] = {{span_of(a), 4}};
  const Op log[] = {Op::new_row(0), Op::value(0)};
  EXPECT_THROW((void)dictionary_column::serialize_dictionary_column(ColumnCardinality::kFull, 1, false,
                                                                    bad_terms, log, buffers, out),
               Panic);
}

}  // namespace
}  // namespace quillon
