/*
 * Translates between rows and the positions of their values, and writes the byte layouts that it
 * reads. Rows are grouped in blocks of 65536, and the rank of a row, the number of rows with
 * values before it, is its value position in an optional index. A multivalued index adds start
 * offsets that turn a row or a rank into a range of positions; select and the batch methods go the
 * opposite way. Opening checks the block table once, and the lookups then read block bytes without
 * further checks. Reader and writer agree on block forms, field widths and order, so they have to
 * change together.
 */
#include "engine/columnar/column_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

// ---- OptionalIndex ----

Result<OptionalIndex, IoError> OptionalIndex::open(OwnedBytes bytes) {
  // From front to back the bytes hold the row count as a vint, the block data, four bytes of
  // metadata per stored block, and a u16 count of those entries. They are parsed from both ends,
  // because the length of the block data is simply what remains.
  if (bytes.len() < 2) return invalid_data("Optional index shorter than its block count");
  const size_t body_len = bytes.len() - 2;
  const uint32_t num_meta = get_u16_le(bytes.data() + body_len);
  const uint8_t* pos = bytes.data();
  QUILLON_TRY_ASSIGN(uint32_t num_rows, VInt::read_u32(&pos, bytes.data() + body_len));
  const size_t vint_len = static_cast<size_t>(pos - bytes.data());
  const size_t rest = body_len - vint_len;
  // Keeps the subtraction below from wrapping around.
  if (static_cast<size_t>(num_meta) * 4 > rest) {
    return invalid_data("Optional index block metadata exceeds its bytes");
  }
  const size_t data_len = rest - static_cast<size_t>(num_meta) * 4;
  const uint8_t* meta = bytes.data() + vint_len + data_len;
  // Rounds up, so 65536 rows need one block and 65537 need two. The sum is done in 64 bits because
  // a row count near the u32 maximum would overflow.
  const uint32_t num_blocks =
      static_cast<uint32_t>((static_cast<uint64_t>(num_rows) + kElementsPerBlock - 1) / kElementsPerBlock);
  auto blocks = std::make_shared<std::vector<BlockMeta>>();
  blocks->reserve(num_blocks);
  // Neither the values before a block nor its byte offset is stored; both are rebuilt by adding up
  // the entries in order.
  uint32_t before = 0;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < num_meta; ++i) {
    const uint32_t word = get_u32_le(meta + 4 * i);
    // The low half of the word is the block id, the high half the count less one, so that a full
    // block of 65536 still fits. The word 4 * 65536 + 2 means block 2 with 5 rows.
    const uint32_t id = word & 0xFFFF;
    const uint32_t n = (word >> 16) + 1;
    // Ids ascend and stay within the rows; otherwise ranks and selects would
    // disagree with the data and walk out of a block.
    if (id < blocks->size() || id >= num_blocks) {
      return invalid_data("Optional index block ids out of order");
    }
    // Blocks without values have no stored entry. Filling them in lets row >> 16 index the table
    // directly, and the running count gives their rows the right rank.
    while (blocks->size() < id) {
      blocks->push_back({false, 0, before, static_cast<uint32_t>(offset)});
    }
    // The form is not flagged in the bytes but follows from the count, so this threshold must be
    // the one serialize_set_block uses.
    const bool dense = n >= kDenseBlockThreshold;
    blocks->push_back({dense, dense ? 0 : n, before, static_cast<uint32_t>(offset)});
    offset += dense ? kDenseBlockNumBytes : 2 * uint64_t{n};
    // Has to precede the dense check below, which reads the block's bytes.
    if (offset > data_len) return invalid_data("Optional index block data exceeds its bytes");
    if (dense) {
      // Dense ranks become value positions unchecked (and start-offset slots
      // of a multivalued index); ones the bitmaps do not back would point
      // past the values.
      const uint8_t* block = bytes.data() + vint_len + blocks->back().start_byte_offset;
      uint32_t running = 0;
      // Each group of 64 rows takes 10 bytes: an 8-byte bitmap, then a u16 with the number of set
      // bits before it in the block.
      for (uint32_t mini = 0; mini < kDenseBlockNumBytes / 10; ++mini) {
        if (get_u16_le(block + 10 * mini + 8) != running) {
          return invalid_data("Optional index dense block ranks disagree with its bitmap");
        }
        running += static_cast<uint32_t>(std::popcount(get_u64_le(block + 10 * mini)));
      }
      if (running != n) return invalid_data("Optional index dense block bitmap disagrees with its count");
    }
    before += n;
  }
  // Trailing blocks without values need entries too, as rank looks up the block of any row below
  // num_rows.
  while (blocks->size() < num_blocks) {
    blocks->push_back({false, 0, before, static_cast<uint32_t>(offset)});
  }
  OptionalIndex index;
  // Block offsets count from the end of the vint, so the slice starts there and leaves the
  // metadata out.
  index.data_ = bytes.slice(vint_len, vint_len + data_len);
  index.num_rows_ = num_rows;
  index.num_non_null_rows_ = before;
  index.blocks_ = std::move(blocks);
  return index;
}

// Reads without a bounds check; i must be below b.num_vals.
uint16_t OptionalIndex::sparse_offset(const BlockMeta& b, uint32_t i) const {
  return get_u16_le(block_data(b) + 2 * i);
}

uint64_t OptionalIndex::dense_bitmap(const BlockMeta& b, uint32_t mini) const {
  return get_u64_le(block_data(b) + 10 * mini);
}

uint16_t OptionalIndex::dense_rank(const BlockMeta& b, uint32_t mini) const {
  return get_u16_le(block_data(b) + 10 * mini + 8);
}

// Binary search for the first stored offset not below the given one, which is also how many stored
// offsets are smaller. For 3, 8, 20 it returns 1 for 8, 2 for 9 and 3 for 21.
uint32_t OptionalIndex::sparse_lower_bound(const BlockMeta& b, uint16_t offset) const {
  uint32_t lo = 0;
  uint32_t hi = b.num_vals;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (sparse_offset(b, mid) < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t row) const {
  const uint32_t block = row >> 16;
  if (block >= blocks_->size()) return std::nullopt;
  const BlockMeta& b = (*blocks_)[block];
  const auto off = static_cast<uint16_t>(row & 0xFFFF);
  if (b.dense) {
    const uint32_t mini = off >> 6;
    const uint64_t bitmap = dense_bitmap(b, mini);
    const uint32_t bit = off & 63;
    if (((bitmap >> bit) & 1) == 0) return std::nullopt;
    // The mask keeps the bits below the row's own. With 100 rows before the block, a group rank of
    // 10 and bitmap 1011, bit 3 has two set bits below it and gets rank 112.
    return b.non_null_rows_before_block + dense_rank(b, mini) +
           static_cast<uint32_t>(std::popcount(bitmap & ((uint64_t{1} << bit) - 1)));
  }
  const uint32_t p = sparse_lower_bound(b, off);
  // The search may stop at a later offset or at the end, so only an equal offset proves that the
  // row has a value.
  if (p < b.num_vals && sparse_offset(b, p) == off) return b.non_null_rows_before_block + p;
  return std::nullopt;
}

uint32_t OptionalIndex::rank(uint32_t row) const {
  // Lets callers pass num_rows as an exclusive end. With exactly 65536 rows, row 65536 would
  // otherwise look up a second block that does not exist.
  if (row >= num_rows_) return num_non_null_rows_;
  const BlockMeta& b = (*blocks_)[row >> 16];
  const auto off = static_cast<uint16_t>(row & 0xFFFF);
  if (b.dense) {
    const uint32_t mini = off >> 6;
    const uint32_t bit = off & 63;
    return b.non_null_rows_before_block + dense_rank(b, mini) +
           static_cast<uint32_t>(std::popcount(dense_bitmap(b, mini) & ((uint64_t{1} << bit) - 1)));
  }
  return b.non_null_rows_before_block + sparse_lower_bound(b, off);
}

// Finds the last block, from from_block onwards, that starts at or before the rank. Taking the
// last one skips empty blocks: for starting ranks 0, 5, 5, 9, rank 5 belongs to block 2, since
// block 1 is empty.
uint32_t OptionalIndex::block_of_rank(uint32_t rank, uint32_t from_block) const {
  const auto& blocks = *blocks_;
  uint32_t b = from_block;
  while (b < blocks.size() && blocks[b].non_null_rows_before_block <= rank) ++b;
  return b > from_block ? b - 1 : from_block;
}

uint16_t OptionalIndex::select_in_dense(const BlockMeta& b, uint32_t mini, uint32_t r) const {
  uint64_t bitmap = dense_bitmap(b, mini);
  const uint32_t rank = dense_rank(b, mini);
  // Each step clears the lowest set bit, leaving the wanted one lowest. For group rank 10, r = 12
  // and bitmap 1011, two bits go and bit 3 remains.
  for (uint32_t k = r > rank ? r - rank : 0; k > 0 && bitmap != 0; --k) bitmap &= bitmap - 1;
  // An exhausted bitmap only comes from ranks the data does not back.
  const uint32_t bit = bitmap == 0 ? 63 : static_cast<uint32_t>(std::countr_zero(bitmap));
  return static_cast<uint16_t>(64 * mini + bit);
}

// The inverse of rank for rows with values: finds the block, then the place inside it.
uint32_t OptionalIndex::select(uint32_t rank) const {
  if (blocks_->empty()) return 0;
  const uint32_t block = block_of_rank(rank, 0);
  const BlockMeta& b = (*blocks_)[block];
  const uint32_t r = rank - b.non_null_rows_before_block;
  uint32_t off;
  if (b.dense) {
    // Moves to the last group whose starting rank is at most r; empty groups are passed over
    // because the next one has the same rank.
    uint32_t mini = 0;
    while (mini + 1 < 1024 && dense_rank(b, mini + 1) <= r) ++mini;
    off = select_in_dense(b, mini, r);
  } else {
    // The clamp keeps a rank beyond the block's values inside its bytes, and an empty block has no
    // offset to read.
    off = b.num_vals == 0 ? 0 : sparse_offset(b, std::min(r, b.num_vals - 1));
  }
  return (block << 16) + off;
}

OptionalIndexSelectCursor OptionalIndex::select_cursor() const { return OptionalIndexSelectCursor(*this); }

// Gives the same rows as OptionalIndex::select but remembers block and group between calls, so a
// batch walks the table once. Ranks must not descend, because both places only move forward within
// a pass.
uint32_t OptionalIndexSelectCursor::select(uint32_t rank) {
  const auto& blocks = *index_->blocks_;
  if (blocks.empty()) return 0;
  if (rank >= next_block_first_rank_) {
    block_ = index_->block_of_rank(rank, block_);
    block_first_row_ = block_ << 16;
    before_block_ = blocks[block_].non_null_rows_before_block;
    // The last block has no successor, so the limit is set to the highest u32 to keep later ranks
    // in it.
    next_block_first_rank_ =
        block_ + 1 < blocks.size() ? blocks[block_ + 1].non_null_rows_before_block : UINT32_MAX;
    // Groups are numbered per block, so the old place means nothing in the new one.
    mini_block_ = 0;
  }
  const auto& b = blocks[block_];
  const uint32_t r = rank - before_block_;
  uint32_t off;
  if (b.dense) {
    while (mini_block_ + 1 < 1024 && index_->dense_rank(b, mini_block_ + 1) <= r) ++mini_block_;
    off = index_->select_in_dense(b, mini_block_, r);
  } else {
    off = b.num_vals == 0 ? 0 : index_->sparse_offset(b, std::min(r, b.num_vals - 1));
  }
  return block_first_row_ + off;
}

// ---- ColumnIndex ----

ColumnIndex ColumnIndex::empty(uint32_t num_docs) {
  ColumnIndex index;
  index.kind_ = Kind::kEmpty;
  index.num_docs_ = num_docs;
  return index;
}

// A default-made index is a full one; open relies on the same default for code 0.
ColumnIndex ColumnIndex::full() { return ColumnIndex(); }

Result<ColumnIndex, IoError> ColumnIndex::open(OwnedBytes bytes, uint32_t format_version) {
  if (bytes.is_empty()) return unexpected_eof("Failed to deserialize column index. Empty buffer.");
  // The code byte is 0 for full, 1 for optional and 2 for multivalued, as serialize_column_index
  // writes it.
  const uint8_t code = bytes[0];
  if (code >= 3) return invalid_data("Invalid data");
  bytes.advance(1);
  ColumnIndex index;
  if (code == 0) return index;
  if (code == 1) {
    QUILLON_TRY_ASSIGN(OptionalIndex optional, OptionalIndex::open(std::move(bytes)));
    index.kind_ = Kind::kOptional;
    index.optional_ = std::move(optional);
    return index;
  }
  // Version 1 stores a start offset for each row, including those without values. The other layout
  // lists the rows with values in an optional index and keeps offsets for those alone.
  if (format_version == 1) {
    QUILLON_TRY_ASSIGN(index.start_index_, column_values::load_u64_based_column_values(std::move(bytes)));
    // The row count is the number of offsets less one, which would wrap around for zero.
    if (index.start_index_->num_vals() == 0) {
      return invalid_data("Multivalued column index without start offsets");
    }
    index.kind_ = Kind::kMultivaluedV1;
    return index;
  }
  if (bytes.len() < 4) return invalid_data("Multivalued column index shorter than its length");
  const size_t len_pos = bytes.len() - 4;
  const uint32_t optional_len = get_u32_le(bytes.data() + len_pos);
  if (optional_len > len_pos) return invalid_data("Multivalued optional index exceeds its bytes");
  QUILLON_TRY_ASSIGN(OptionalIndex optional, OptionalIndex::open(bytes.slice(0, optional_len)));
  QUILLON_TRY_ASSIGN(index.start_index_, column_values::load_u64_based_column_values(
                                             bytes.slice(optional_len, len_pos)));
  // One offset per row with values plus the end: lookups at rank + 1 rely on it.
  if (index.start_index_->num_vals() != uint64_t{optional.num_non_null_rows()} + 1) {
    return invalid_data("Multivalued start offsets do not match their rows");
  }
  index.kind_ = Kind::kMultivaluedV2;
  index.optional_ = std::move(optional);
  return index;
}

ColumnCardinality ColumnIndex::cardinality() const {
  switch (kind_) {
    case Kind::kEmpty:
      // Without documents no row lacks a value, so such an index counts as full.
      return num_docs_ > 0 ? ColumnCardinality::kOptional : ColumnCardinality::kFull;
    case Kind::kFull:
      return ColumnCardinality::kFull;
    case Kind::kOptional:
      return ColumnCardinality::kOptional;
    case Kind::kMultivaluedV1:
    case Kind::kMultivaluedV2:
      return ColumnCardinality::kMultivalued;
  }
  return ColumnCardinality::kFull;
}

uint32_t ColumnIndex::num_docs(uint32_t num_vals) const {
  switch (kind_) {
    case Kind::kEmpty:
      return num_docs_;
    case Kind::kFull:
      return num_vals;
    case Kind::kOptional:
    case Kind::kMultivaluedV2:
      return optional_->num_rows();
    case Kind::kMultivaluedV1:
      return start_index_->num_vals() - 1;
  }
  return 0;
}

bool ColumnIndex::has_value(uint32_t row) const {
  switch (kind_) {
    case Kind::kEmpty:
      return false;
    case Kind::kFull:
      // True for any row number, since a full index does not know where its rows end.
      return true;
    case Kind::kOptional:
      return optional_->contains(row);
    case Kind::kMultivaluedV2: {
      const auto k = optional_->rank_if_exists(row);
      // Being listed is not enough: equal offsets mean that the row has no values. Offset k + 1
      // exists because open demands one more offset than listed rows.
      return k && start(*k) < start(*k + 1);
    }
    case Kind::kMultivaluedV1:
      return row < start_index_->num_vals() - 1 && start(row) < start(row + 1);
  }
  return false;
}

RowRange ColumnIndex::value_row_ids(uint32_t row) const {
  // Offsets out of order become an empty range instead of one whose end lies before its start.
  auto span = [](uint32_t s, uint32_t e) { return RowRange{s, std::max(s, e)}; };
  switch (kind_) {
    case Kind::kEmpty:
      return {0, 0};
    case Kind::kFull:
      return {row, row + 1};
    case Kind::kOptional: {
      const auto k = optional_->rank_if_exists(row);
      return k ? RowRange{*k, *k + 1} : RowRange{0, 0};
    }
    case Kind::kMultivaluedV2: {
      const auto k = optional_->rank_if_exists(row);
      // If rows 0 and 4 have values and the offsets are 0, 2, 5, row 4 has rank 1 and positions
      // [2, 5).
      return k ? span(start(*k), start(*k + 1)) : RowRange{0, 0};
    }
    case Kind::kMultivaluedV1:
      if (row >= start_index_->num_vals() - 1) return {0, 0};
      return span(start(row), start(row + 1));
  }
  return {0, 0};
}

RowRange ColumnIndex::docid_range_to_rowids(RowRange docs) const {
  switch (kind_) {
    case Kind::kEmpty:
      return {0, 0};
    case Kind::kFull:
      return docs;
    case Kind::kOptional:
      // Works for bounds that have no value themselves. With values in rows 2, 5 and 9 of ten,
      // rows [3, 10) become positions [1, 3).
      return {optional_->rank(docs.start), optional_->rank(docs.end)};
    case Kind::kMultivaluedV2:
      return {start(optional_->rank(docs.start)), start(optional_->rank(docs.end))};
    case Kind::kMultivaluedV1: {
      // The last offset is the end of all values, so clamping to it lets bounds past the rows give
      // an empty or shortened range.
      const uint32_t last = start_index_->num_vals() - 1;
      return {start(std::min(docs.start, last)), start(std::min(docs.end, last))};
    }
  }
  return {0, 0};
}

// Replaces value positions by the slots whose offset ranges hold them, in one forward walk, so the
// positions must ascend. With offsets 0, 2, 5, 6 and a start at slot 0, positions 1, 2, 4, 5
// become slots 0, 1, 2.
void ColumnIndex::collapse_to_slots(uint32_t pos, std::vector<uint32_t>& ranks) const {
  const uint32_t last_slot = start_index_->num_vals() - 1;
  size_t out = 0;
  for (size_t i = 0; i < ranks.size(); ++i) {
    const uint32_t v = ranks[i];
    while (pos + 1 < last_slot && v >= start(pos + 1)) ++pos;
    // Drops repeats of a slot. Writing into the same vector works because out never passes i, so
    // unread entries stay intact.
    if (out == 0 || ranks[out - 1] != pos) ranks[out++] = pos;
  }
  ranks.resize(out);
}

void ColumnIndex::select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const {
  switch (kind_) {
    case Kind::kEmpty:
      ranks.clear();
      return;
    case Kind::kFull:
      // Positions already are row numbers.
      return;
    case Kind::kOptional: {
      OptionalIndexSelectCursor cursor = optional_->select_cursor();
      for (uint32_t& r : ranks) r = cursor.select(r);
      return;
    }
    case Kind::kMultivaluedV1:
      if (ranks.empty()) return;
      // The walk cannot go backwards, so a first position before the starting row's values would
      // be assigned to the wrong row.
      if (!(start(docid_start) <= ranks[0])) {
        panic("assertion failed: start_index_column.get_val(cur_pos_in_idx) <= ranks[0]");
      }
      collapse_to_slots(docid_start, ranks);
      return;
    case Kind::kMultivaluedV2: {
      if (ranks.empty()) return;
      const uint32_t pos = optional_->rank(docid_start);
      if (!(pos <= ranks[0])) panic("assertion failed: cur_pos_in_idx <= ranks[0]");
      // Two stages: positions become slots here, and as slots are ranks among the rows with
      // values, the cursor below turns them into rows. The slots come out ascending, as the cursor
      // needs.
      collapse_to_slots(pos, ranks);
      OptionalIndexSelectCursor cursor = optional_->select_cursor();
      for (uint32_t& r : ranks) r = cursor.select(r);
      return;
    }
  }
}

// ---- writing ----

namespace multivalued_index {

MultivaluedIndexInput finish_start_offsets(MultivaluedIndexBuilder& builder, uint32_t num_rows) {
  // Closes the last row's range with the total value count, so each row ends where the next
  // begins. Call this once per builder, since another call would append a second end.
  builder.start_offsets.push_back(builder.num_values);
  return MultivaluedIndexInput{OptionalIndexInput{builder.value_rows, num_rows}, builder.start_offsets};
}

Result<void, IoError> serialize_multivalued_index(const U32Iterable& value_rows, uint32_t num_rows,
                                                  const U64Iterable& start_offsets, ByteSink& out) {
  const uint64_t optional_begin = out.position();
  optional_index::serialize_optional_index(value_rows, num_rows, out);
  // Measured through position() rather than the size of out.bytes(), because the optional index
  // writer calls spill() on the sink along the way.
  const auto optional_len = static_cast<uint32_t>(out.position() - optional_begin);
  QUILLON_TRY(column_values::serialize_u64_based_column_values(start_offsets, kStartOffsetCodecs, out));
  put_u32_le(out.bytes(), optional_len);
  return {};
}

}  // namespace multivalued_index

namespace optional_index {

// Expects the offsets of one block, ascending and distinct; the dense branch closes a group as
// soon as an offset of a later one appears.
void serialize_set_block(std::span<const uint16_t> offsets, std::vector<uint8_t>& out) {
  if (offsets.size() < kDenseBlockThreshold) {
    for (uint16_t o : offsets) put_u16_le(out, o);
    return;
  }
  uint64_t bitmap = 0;
  uint16_t rank = 0;
  uint32_t word = 0;
  for (uint16_t o : offsets) {
    const uint32_t w = o / 64;
    // Writes the finished group, then an empty one for each group skipped. Going from offset 5 to
    // 200 closes group 0 and writes groups 1 and 2 with empty bitmaps before group 3 begins.
    if (w > word) {
      put_u64_le(out, bitmap);
      put_u16_le(out, rank);
      // Updated after the rank is written, as the stored rank excludes the group's own bits.
      rank = static_cast<uint16_t>(rank + std::popcount(bitmap));
      for (uint32_t between = word + 1; between < w; ++between) {
        put_u64_le(out, 0);
        put_u16_le(out, rank);
      }
      bitmap = 0;
      word = w;
    }
    bitmap |= uint64_t{1} << (o % 64);
  }
  put_u64_le(out, bitmap);
  put_u16_le(out, rank);
  // For a full block the sum wraps to 0 in 16 bits, but then the last group is already written and
  // the loop below does not run.
  const auto total = static_cast<uint16_t>(rank + std::popcount(bitmap));
  // A dense block has a fixed size, so its unused tail is written out too.
  for (uint32_t later = word + 1; later < 1024; ++later) {
    put_u64_le(out, 0);
    put_u16_le(out, total);
  }
}

void serialize_optional_index(const U32Iterable& non_null_rows, uint32_t num_rows, ByteSink& out) {
  VInt::serialize_into_vec(num_rows, out.bytes());
  struct Meta {
    uint32_t num_non_null_rows;
    uint16_t block_id;
  };
  // Entries are collected until the end because they follow the data of all blocks.
  std::vector<Meta> metas;
  std::vector<uint16_t> offsets;
  uint32_t block = 0;
  auto flush = [&] {
    serialize_set_block(offsets, out.bytes());
    out.spill();
    metas.push_back({static_cast<uint32_t>(offsets.size()), static_cast<uint16_t>(block)});
    offsets.clear();
  };
  non_null_rows([&](uint32_t row) {
    // A row from another block ends the current one, so rows must arrive ascending. Blocks without
    // rows are not flushed and get no entry.
    if (!offsets.empty() && (row >> 16) != block) flush();
    block = row >> 16;
    offsets.push_back(static_cast<uint16_t>(row & 0xFFFF));
  });
  // The last block has no later row to trigger its flush.
  if (!offsets.empty()) flush();
  for (const Meta& m : metas) {
    // The count is stored less one, so zero would wrap around.
    if (m.num_non_null_rows == 0) panic("assertion failed: self.num_non_null_rows > 0");
    put_u32_le(out.bytes(), (m.num_non_null_rows - 1) * kElementsPerBlock + m.block_id);
  }
  put_u16_le(out.bytes(), static_cast<uint16_t>(metas.size()));
}

void serialize_optional_index(const OptionalIndexInput& rows, std::vector<uint8_t>& out) {
  const auto non_null_rows = rows.non_null_rows;
  ByteSink sink(out);
  serialize_optional_index(
      [non_null_rows](const std::function<void(uint32_t)>& visit) {
        for (const uint32_t row : non_null_rows) visit(row);
      },
      rows.num_rows, sink);
}

}  // namespace optional_index

namespace column_index {

Result<uint32_t, IoError> serialize_column_index(const ColumnIndexInput& index,
                                                 std::vector<uint8_t>& out) {
  const size_t begin = out.size();
  // The code byte is the position of the alternative in the variant, which makes the order of the
  // alternatives part of the stored format. A full index writes nothing more.
  out.push_back(static_cast<uint8_t>(index.index()));
  if (const auto* optional = std::get_if<OptionalIndexInput>(&index)) {
    optional_index::serialize_optional_index(*optional, out);
  } else if (const auto* multi = std::get_if<MultivaluedIndexInput>(&index)) {
    const auto rows = multi->value_rows.non_null_rows;
    const auto offsets = multi->start_offsets;
    ByteSink sink(out);
    QUILLON_TRY(multivalued_index::serialize_multivalued_index(
        [rows](const std::function<void(uint32_t)>& visit) {
          for (const uint32_t row : rows) visit(row);
        },
        multi->value_rows.num_rows,
        [offsets](const std::function<void(uint64_t)>& visit) {
          for (const uint32_t v : offsets) visit(v);
        },
        sink));
  }
  // Counts only what this call appended, as out may already have held bytes.
  return static_cast<uint32_t>(out.size() - begin);
}

}  // namespace column_index

}  // namespace quillon
