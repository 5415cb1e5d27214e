// Column index: the map from rows (documents) to positions in a column's
// values, stored ahead of every column.
//
// A cardinality byte (0 full, 1 optional, 2 multivalued) and a body:
// - full: none; row r holds position r.
// - optional: an optional index (the rows holding a value) in blocks of
//   65,536 rows, each sparse (u16 offsets) or dense (1,024 words of a u64
//   bitmap and a u16 running rank); position = rank of the row.
// - multivalued: the optional index of the rows holding values, their start
//   offsets as u64 column values, and the optional index's length as u32
//   (format version 2); version 1 stored the start offsets of all rows alone.
//
// Opening distrusts the bytes: block tables, dense-block ranks, lengths and
// start-offset counts are checked, and damage is an invalid-data IoError
// rather than a read outside the index.
//
// Thread safety: opened indexes are immutable and shareable; a select cursor
// belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/columnar/byte_sink.h"
#include "engine/columnar/column_values.h"

namespace quillon {

enum class ColumnCardinality : uint8_t { kFull = 0, kOptional = 1, kMultivalued = 2 };

inline constexpr uint32_t kElementsPerBlock = 65536;
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr uint32_t kDenseBlockNumBytes = 10240;

class OptionalIndexSelectCursor;

class OptionalIndex {
 public:
  static Result<OptionalIndex, IoError> open(OwnedBytes bytes);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }
  uint32_t num_blocks() const { return static_cast<uint32_t>(blocks_->size()); }

  // REQUIRES: row < num_blocks() * 65,536 (false otherwise).
  bool contains(uint32_t row) const { return rank_if_exists(row).has_value(); }
  // Present rows below `row`; num_non_null_rows() at or above num_rows().
  uint32_t rank(uint32_t row) const;
  std::optional<uint32_t> rank_if_exists(uint32_t row) const;
  // REQUIRES: rank < num_non_null_rows().
  uint32_t select(uint32_t rank) const;
  OptionalIndexSelectCursor select_cursor() const;

 private:
  friend class OptionalIndexSelectCursor;
  struct BlockMeta {
    bool dense;
    uint32_t num_vals;  // sparse blocks only
    uint32_t non_null_rows_before_block;
    uint32_t start_byte_offset;
  };

  const uint8_t* block_data(const BlockMeta& b) const { return data_.data() + b.start_byte_offset; }
  uint16_t sparse_offset(const BlockMeta& b, uint32_t i) const;
  uint64_t dense_bitmap(const BlockMeta& b, uint32_t mini) const;
  uint16_t dense_rank(const BlockMeta& b, uint32_t mini) const;
  // First position of a sparse block whose offset is >= `offset`.
  uint32_t sparse_lower_bound(const BlockMeta& b, uint16_t offset) const;
  uint32_t block_of_rank(uint32_t rank, uint32_t from_block) const;
  uint16_t select_in_dense(const BlockMeta& b, uint32_t mini, uint32_t r) const;

  OwnedBytes data_;
  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
  std::shared_ptr<const std::vector<BlockMeta>> blocks_;
};

// Selects many ranks in non-decreasing order, moving forward only.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) : index_(&index) {}
  uint32_t select(uint32_t rank);

 private:
  const OptionalIndex* index_;
  uint32_t block_ = 0;
  uint32_t block_first_row_ = 0;
  uint32_t before_block_ = 0;
  uint32_t next_block_first_rank_ = 0;
  uint32_t mini_block_ = 0;
};

class ColumnIndex {
 public:
  // The index of a column a segment lacks.
  static ColumnIndex empty(uint32_t num_docs);
  static ColumnIndex full();
  static Result<ColumnIndex, IoError> open(OwnedBytes bytes, uint32_t format_version);

  // Empty reports optional when it has documents, else full.
  ColumnCardinality cardinality() const;
  // The rows of the column, given the number of values (used by full).
  uint32_t num_docs(uint32_t num_vals) const;
  bool has_value(uint32_t row) const;
  // The value positions [start, end) of `row`; {0, 0} when it has none.
  RowRange value_row_ids(uint32_t row) const;
  // The value positions of all rows in [docs.start, docs.end), end <= num_docs.
  RowRange docid_range_to_rowids(RowRange docs) const;
  // Turns ascending value positions into the ascending distinct rows owning
  // them, in place.
  void select_batch_in_place(uint32_t docid_start, std::vector<uint32_t>& ranks) const;

  // The index of a column its segment lacks (ColumnIndex::empty).
  bool is_empty() const { return kind_ == Kind::kEmpty; }
  const OptionalIndex* optional_index() const { return optional_ ? &*optional_ : nullptr; }
  // The start offsets of a multivalued index (one per value row of format
  // version 2, one per row of version 1, plus the total); nullptr otherwise.
  const ColumnValues<uint64_t>* start_index() const { return start_index_.get(); }

 private:
  enum class Kind : uint8_t { kEmpty, kFull, kOptional, kMultivaluedV1, kMultivaluedV2 };
  uint32_t start(uint32_t i) const { return static_cast<uint32_t>(start_index_->get_val(i)); }
  // The walk shared by both multivalued versions: positions to start-offset
  // slots, duplicates collapsed.
  void collapse_to_slots(uint32_t pos, std::vector<uint32_t>& ranks) const;

  Kind kind_ = Kind::kFull;
  uint32_t num_docs_ = 0;
  std::optional<OptionalIndex> optional_;
  std::shared_ptr<const ColumnValues<uint64_t>> start_index_;
};

// ---- writing ----

struct OptionalIndexInput {
  std::span<const uint32_t> non_null_rows;  // strictly ascending
  uint32_t num_rows = 0;
};

struct MultivaluedIndexInput {
  OptionalIndexInput value_rows;
  std::span<const uint32_t> start_offsets;  // one per value row, plus the total
};

struct FullIndexInput {};

using ColumnIndexInput = std::variant<FullIndexInput, OptionalIndexInput, MultivaluedIndexInput>;

// Collects a multivalued column while its values are replayed.
struct MultivaluedIndexBuilder {
  std::vector<uint32_t> value_rows;
  std::vector<uint32_t> start_offsets;
  uint32_t num_values = 0;
};

namespace multivalued_index {
// Closes the start offsets with the value count; the input views the builder.
MultivaluedIndexInput finish_start_offsets(MultivaluedIndexBuilder& builder, uint32_t num_rows);
}  // namespace multivalued_index

// A source of u32 values (rows, offsets) that can be walked from the start
// more than once; every walk must give the same values.
using U32Iterable = std::function<void(const std::function<void(uint32_t)>&)>;

namespace optional_index {
void serialize_optional_index(const OptionalIndexInput& rows, std::vector<uint8_t>& out);
// The same from rows produced on demand (strictly ascending, below
// num_rows): only one block of offsets is held at a time.
void serialize_optional_index(const U32Iterable& non_null_rows, uint32_t num_rows, ByteSink& out);
void serialize_set_block(std::span<const uint16_t> offsets, std::vector<uint8_t>& out);
}  // namespace optional_index

namespace multivalued_index {
// The body of a multivalued index (after its cardinality byte): the optional
// index of the rows with values, their start offsets (walked twice) and the
// optional index's length.
Result<void, IoError> serialize_multivalued_index(const U32Iterable& value_rows, uint32_t num_rows,
                                                  const U64Iterable& start_offsets, ByteSink& out);
}  // namespace multivalued_index

namespace column_index {
// Appends the column index and returns its byte length.
Result<uint32_t, IoError> serialize_column_index(const ColumnIndexInput& index,
                                                 std::vector<uint8_t>& out);
}  // namespace column_index

}  // namespace quillon
