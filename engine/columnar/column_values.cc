/*
 * Encodes a sequence of u64 values with the candidate codec estimated to be smallest, and opens
 * the result for access by row. Writing walks the values twice: the first pass feeds the
 * statistics and the estimators, which are then finalized and asked for a size, and in the second
 * the winner writes. The output is a codec byte, the statistics and the codec's payload; loading
 * reads them in that order and builds the matching reader. Differences from a fitted line rely on
 * unsigned arithmetic wrapping modulo 2^64, so writer and reader must evaluate the line
 * identically.
 */
#include "engine/columnar/column_values.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace quillon {

namespace {

// Part of the stored format: the reader derives block numbers and byte offsets from it. 512 values
// of w bits take exactly 64 * w bytes, so every full block ends on a byte boundary.
constexpr uint32_t kBlockLen = 512;
// Added to wrapped differences so that small negative ones compare below positive ones: -3 becomes
// 2^63 - 4 and 5 becomes 2^63 + 4.
constexpr uint64_t kMidPoint = (uint64_t{1} << 63) - 1;

[[noreturn]] void empty_get_val() { panic("Internal Error: Called get_val of empty column."); }

uint64_t ceil_bytes(uint64_t num_values, uint8_t num_bits) {
  return BitUnpacker::required_bytes(num_values, num_bits);
}

void write_bits(std::span<const uint64_t> vals, uint8_t num_bits, BitPacker& packer,
                std::vector<uint8_t>& out) {
  // The packer is left open, so that consecutive blocks can share it; the caller closes it after
  // the last one.
  for (uint64_t v : vals) (void)packer.write(v, num_bits, out);
}

// The bits of one value, then a point where they may leave.
void write_value(BitPacker& packer, uint64_t value, uint8_t num_bits, ByteSink& out) {
  (void)packer.write(value, num_bits, out.bytes());
  out.spill();
}

Result<uint8_t, IoError> read_width(OwnedBytes& bytes) {
  QUILLON_TRY_ASSIGN(uint8_t w, bytes.read_u8());
  // The width comes from stored data and is about to configure a BitUnpacker, so an unsupported
  // one becomes an error here.
  if (!BitUnpacker::is_valid_num_bits(w)) {
    return invalid_data("Invalid bit width " + std::to_string(w) + " in column values");
  }
  return w;
}

Result<uint64_t, IoError> read_vint(OwnedBytes& bytes) {
  const uint8_t* pos = bytes.data();
  QUILLON_TRY_ASSIGN(uint64_t v, VInt::read_u64(&pos, bytes.data() + bytes.len()));
  // The read moved pos past the encoded integer; the cursor follows by the same distance.
  bytes.advance(static_cast<size_t>(pos - bytes.data()));
  return v;
}

Result<Line, IoError> read_line(OwnedBytes& bytes) {
  Line line;
  QUILLON_TRY_ASSIGN(line.slope, read_vint(bytes));
  QUILLON_TRY_ASSIGN(line.intercept, read_vint(bytes));
  return line;
}

void write_line(const Line& line, std::vector<uint8_t>& out) {
  VInt::serialize_into_vec(line.slope, out);
  VInt::serialize_into_vec(line.intercept, out);
}

// Appends to `hits` the rows of [start, min(end, num_vals)) whose value lies
// in [low, high], decoding each row.
template <class Reader>
void scan_range(const Reader& reader, uint64_t low, uint64_t high, RowRange rows,
                std::vector<uint32_t>& hits) {
  // Rows past the end of the column hold no value and are cut off rather than reported.
  const uint32_t end = std::min(rows.end, reader.num_vals());
  for (uint32_t r = rows.start; r < end; ++r) {
    const uint64_t v = reader.get_val(r);
    // Both bounds are inclusive. An inverted range needs no special case, since no value can
    // satisfy both tests.
    if (low <= v && v <= high) hits.push_back(r);
  }
}

// Holds each value as (value - min) / gcd in a fixed number of bits. Range queries are translated
// into those packed units and handed to the unpacker, instead of going through scan_range.
class BitpackedReader final : public ColumnValues<uint64_t> {
 public:
  BitpackedReader(OwnedBytes data, ColumnStats stats, uint8_t num_bits)
      : data_(std::move(data)), stats_(stats), unpacker_(num_bits) {}

  uint64_t get_val(uint32_t idx) const override {
    return stats_.min_value + stats_.gcd * unpacker_.get(idx, span());
  }

  void get_row_ids_for_value_range(uint64_t low, uint64_t high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    // Besides dropping ranges that cannot match, this guarantees high >= min_value, which the
    // subtraction for hi_off needs in order not to wrap.
    if (low > high || high < stats_.min_value) return;
    const uint32_t end = std::min(rows.end, stats_.num_rows);
    if (rows.start >= end) return;
    // A low bound under the minimum is clamped to 0, because the subtraction would otherwise wrap
    // to a huge offset and lose every match.
    const uint64_t lo_off = low > stats_.min_value ? low - stats_.min_value : 0;
    const uint64_t hi_off = high - stats_.min_value;
    // Ceil for the low end and floor for the high end keep exactly the
    // multiples of gcd inside the range.
    const uint64_t lo_packed = lo_off / stats_.gcd + (lo_off % stats_.gcd != 0 ? 1 : 0);
    // With min 100 and gcd 10, the range [105, 130] gives offsets 5 and 30, hence packed bounds 1
    // and 3, that is the values 110 to 130. The range [101, 109] gives 1 and 0, which is empty.
    const uint64_t hi_packed = hi_off / stats_.gcd;
    if (lo_packed > hi_packed) return;
    std::vector<uint32_t> found;
    unpacker_.get_ids_for_value_range(ValueRange{lo_packed, hi_packed, false},
                                      RowRange{rows.start, end}, span(), found);
    // Matches are appended, so rows the caller gathered earlier stay in front.
    hits.insert(hits.end(), found.begin(), found.end());
  }

  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

 private:
  std::span<const uint8_t> span() const { return {data_.data(), data_.len()}; }

  OwnedBytes data_;
  ColumnStats stats_;
  BitUnpacker unpacker_;
};

// Holds each raw value as its distance above one line through the whole column. Neither the
// minimum nor the gcd enters the decoding; the statistics only answer the min, max and row count
// queries.
class LinearReader final : public ColumnValues<uint64_t> {
 public:
  LinearReader(OwnedBytes data, ColumnStats stats, Line line, uint8_t num_bits)
      : data_(std::move(data)), stats_(stats), line_(line), unpacker_(num_bits) {}

  uint64_t get_val(uint32_t idx) const override {
    // The sum may wrap: a line value just below zero is a huge unsigned number, and adding the
    // residual brings it back to the stored value.
    return line_.eval(idx) + unpacker_.get(idx, {data_.data(), data_.len()});
  }
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    scan_range(*this, low, high, rows, hits);
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  Line line_;
  BitUnpacker unpacker_;
};

// The line and residual width of one block of rows, with the byte offset of its first residual
// within the column's data.
struct BlockwiseLinearBlock {
  Line line;
  BitUnpacker unpacker;
  uint64_t data_start_offset;
};

class BlockwiseLinearReader final : public ColumnValues<uint64_t> {
 public:
  BlockwiseLinearReader(std::shared_ptr<const std::vector<BlockwiseLinearBlock>> blocks,
                        OwnedBytes data, ColumnStats stats)
      : blocks_(std::move(blocks)), data_(std::move(data)), stats_(stats) {}

  uint64_t get_val(uint32_t idx) const override {
    // Each block has its own line, evaluated from position 0. Row 1000 is in block 1 at position
    // 488, and both the line and the unpacker take 488, not 1000.
    const BlockwiseLinearBlock& block = (*blocks_)[idx / kBlockLen];
    const uint32_t j = idx % kBlockLen;
    const std::span<const uint8_t> bits(data_.data() + block.data_start_offset,
                                        data_.len() - block.data_start_offset);
    // The line and the residuals describe (value - min) / gcd, so the scaling is undone last.
    return stats_.min_value + stats_.gcd * (block.line.eval(j) + block.unpacker.get(j, bits));
  }
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    scan_range(*this, low, high, rows, hits);
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

 private:
  std::shared_ptr<const std::vector<BlockwiseLinearBlock>> blocks_;
  OwnedBytes data_;
  ColumnStats stats_;
};

// Needs nothing from the first pass, as the final statistics alone determine its width and size.
// It therefore gives an estimate for every column, including an empty one.
class BitpackedEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t) override {}
  void finalize() override {}
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override {
    return stats.num_bytes() + ceil_bytes(stats.num_rows, compute_num_bits(stats.amplitude()));
  }
  void serialize(const ColumnStats& stats, const U64Iterable& values, ByteSink& out) const override {
    stats.serialize(out.bytes());
    const uint8_t num_bits = compute_num_bits(stats.amplitude());
    BitPacker packer;
    // No width is stored: the loader computes it again from the amplitude in the statistics, so
    // both sides must use the same formula.
    values([&](uint64_t v) { write_value(packer, (v - stats.min_value) / stats.gcd, num_bits, out); });
    (void)packer.close(out.bytes());
  }
};

// Fits one line to the first 512 values and measures how far all values stray from it. Shorter
// columns never get a line, so the codec declines them. finalize must run once, after the last
// collect and before serialize, because it moves the intercept that the residuals are taken from.
class LinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t value) override {
    if (line_) {
      deviation_step(value, num_seen_);
      return;
    }
    buffer_.push_back(value);
    if (buffer_.size() == kBlockLen) {
      line_ = Line::train(buffer_);
      // The buffered values are measured only now that the line exists. The loop also brings
      // num_seen_ to 512, the position at which the next collected value is evaluated.
      for (uint32_t i = 0; i < kBlockLen; ++i) deviation_step(buffer_[i], i);
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
  }
  void finalize() override {
    // Moves the line down, or up, to the lowest deviation so that residuals start at 0. Deviations
    // from -3 to 5 shift the intercept by -3 and leave residuals 0 to 8, which fit in 4 bits.
    if (line_) line_->intercept = line_->intercept + min_deviation_ - kMidPoint;
  }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override {
    if (!line_) return std::nullopt;
    // The spread of the deviations is the largest residual once the intercept has moved. serialize
    // uses the same expression, so the width matches the estimate.
    const uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
    return stats.num_bytes() + VInt::encoded_len(line_->slope) +
           VInt::encoded_len(line_->intercept) + 1 + ceil_bytes(stats.num_rows, num_bits);
  }
  void serialize(const ColumnStats& stats, const U64Iterable& values, ByteSink& out) const override {
    if (!line_) panic("assertion failed: line is trained");
    stats.serialize(out.bytes());
    write_line(*line_, out.bytes());
    const uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
    out.bytes().push_back(num_bits);
    BitPacker packer;
    uint32_t i = 0;
    // Row numbers restart at 0 for this pass, and the values must arrive in the order in which
    // they were collected.
    values([&](uint64_t v) { write_value(packer, v - line_->eval(i++), num_bits, out); });
    (void)packer.close(out.bytes());
  }

 private:
  void deviation_step(uint64_t value, uint32_t pos) {
    const uint64_t dev = value - line_->eval(pos) + kMidPoint;
    min_deviation_ = std::min(min_deviation_, dev);
    max_deviation_ = std::max(max_deviation_, dev);
    ++num_seen_;
  }

  std::optional<Line> line_;
  std::vector<uint64_t> buffer_;
  uint64_t min_deviation_ = UINT64_MAX;
  uint64_t max_deviation_ = 0;
  uint32_t num_seen_ = 0;
};

// Fits a separate line to each block of 512 values, which suits data whose trend changes along the
// column. The first pass sees raw values, as minimum and gcd are not yet known; estimate corrects
// for the gcd afterwards, and serialize trains new lines on the scaled values.
class BlockwiseLinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t value) override {
    buffer_.push_back(value);
    if (buffer_.size() == kBlockLen) estimate_block();
  }
  void finalize() override {
    // The last block may be shorter than 512 values and still counts.
    if (!buffer_.empty()) estimate_block();
  }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override {
    // The 4 is the table length stored at the very end.
    uint64_t total = stats.num_bytes() + meta_num_bytes_ + values_num_bytes_ + 4;
    if (stats.gcd > 1) {
      // The order of these single-precision steps decides the estimate and
      // with it the bytes written: keep it.
      const float log_gcd = std::floor(std::log2f(static_cast<float>(stats.gcd)));
      const float product = static_cast<float>(stats.num_rows) * log_gcd;
      const float gain = product * 0.125f;
      uint64_t g;
      // The limits are tested before the cast because converting a float outside the range of
      // uint64_t is undefined behaviour. The negated comparison also sends a NaN to 0.
      if (!(gain > 0.0f)) {
        g = 0;
      } else if (gain >= 18446744073709551616.0f) {
        g = UINT64_MAX;
      } else {
        g = static_cast<uint64_t>(gain);
      }
      total = total > g ? total - g : 0;
    }
    return total;
  }
  void serialize(const ColumnStats& stats, const U64Iterable& values, ByteSink& out) const override {
    stats.serialize(out.bytes());
    // The sum is done in 64 bits, since a row count near 2^32 plus 511 would overflow 32 bits.
    const uint64_t num_blocks = (static_cast<uint64_t>(stats.num_rows) + kBlockLen - 1) / kBlockLen;
    std::vector<std::pair<Line, uint8_t>> blocks;
    std::vector<uint64_t> buffer;
    buffer.reserve(kBlockLen);
    BitPacker packer;
    auto flush = [&] {
      if (buffer.empty()) panic("assertion failed: !buffer.is_empty()");
      const Line line = Line::train(buffer);
      uint8_t num_bits = 0;
      for (uint32_t j = 0; j < buffer.size(); ++j) {
        // The buffer is overwritten with residuals, because the width is known only after the
        // whole block has been measured and the values are then needed again for packing.
        buffer[j] -= line.eval(j);
        num_bits = std::max(num_bits, compute_num_bits(buffer[j]));
      }
      write_bits(buffer, num_bits, packer, out.bytes());
      out.spill();
      blocks.emplace_back(line, num_bits);
      buffer.clear();
    };
    values([&](uint64_t v) {
      buffer.push_back((v - stats.min_value) / stats.gcd);
      if (buffer.size() == kBlockLen) flush();
    });
    if (!buffer.empty()) flush();
    // A second pass shorter than the first leaves a block without values.
    if (blocks.size() < num_blocks) flush();
    (void)packer.close(out.bytes());
    if (blocks.size() != num_blocks) panic("assertion failed: `(left == right)` block count");
    // The table follows the residuals because its lines and widths are known only once all blocks
    // are packed. Its length is taken from sink positions, as earlier bytes may already have left
    // the buffer.
    const uint64_t table_start = out.position();
    for (const auto& [line, w] : blocks) {
      write_line(line, out.bytes());
      out.bytes().push_back(w);
      out.spill();
    }
    const auto table_len = static_cast<uint32_t>(out.position() - table_start);
    // Little-endian: a table of 300 bytes is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.bytes().push_back(static_cast<uint8_t>(table_len >> (8 * i)));
  }

 private:
  void estimate_block() {
    const Line line = Line::train(buffer_);
    uint64_t max_residual = 0;
    for (uint32_t j = 0; j < buffer_.size(); ++j) {
      max_residual = std::max(max_residual, buffer_[j] - line.eval(j));
    }
    // Rounding up per block is exact for full blocks, which always end on a byte boundary.
    values_num_bytes_ += ceil_bytes(buffer_.size(), compute_num_bits(max_residual));
    meta_num_bytes_ += 1 + VInt::encoded_len(line.slope) + VInt::encoded_len(line.intercept);
    buffer_.clear();
  }

  std::vector<uint64_t> buffer_;
  uint64_t values_num_bytes_ = 0;
  uint64_t meta_num_bytes_ = 0;
};

// Opens the payload from its end: the last four bytes give the table length, the table lies before
// them and the residuals fill the rest. Block offsets are not stored but summed up from the
// widths.
Result<std::shared_ptr<const ColumnValues<uint64_t>>, IoError> load_blockwise(OwnedBytes rest,
                                                                               ColumnStats stats) {
  if (rest.len() < 4) return invalid_data("Blockwise linear column values lack their block table length");
  const size_t len_pos = rest.len() - 4;
  uint32_t table_len = 0;
  for (int i = 0; i < 4; ++i) table_len |= static_cast<uint32_t>(rest[len_pos + i]) << (8 * i);
  // Checked before the subtraction below, which would otherwise wrap.
  if (table_len > len_pos) return invalid_data("Blockwise linear block table exceeds its column values");
  const size_t data_len = len_pos - table_len;
  OwnedBytes data = rest.slice(0, data_len);
  OwnedBytes table = rest.slice(data_len, len_pos);
  const uint64_t num_blocks = (static_cast<uint64_t>(stats.num_rows) + kBlockLen - 1) / kBlockLen;
  // Every entry takes at least three bytes; an impossible count is refused
  // before anything is allocated for it.
  if (num_blocks > table.len() / 3) {
    return invalid_data("Blockwise linear block table too short for its rows");
  }
  auto blocks = std::make_shared<std::vector<BlockwiseLinearBlock>>();
  blocks->reserve(num_blocks);
  uint64_t offset = 0;
  for (uint64_t k = 0; k < num_blocks; ++k) {
    QUILLON_TRY_ASSIGN(Line line, read_line(table));
    QUILLON_TRY_ASSIGN(uint8_t w, read_width(table));
    // The last block holds what remains: with 1000 rows, block 1 has 488.
    const uint64_t block_rows = std::min<uint64_t>(kBlockLen, stats.num_rows - k * kBlockLen);
    // The offset is compared first so that data_len - offset cannot wrap.
    if (offset > data_len || ceil_bytes(block_rows, w) > data_len - offset) {
      return invalid_data("Blockwise linear residuals exceed their column values");
    }
    blocks->push_back(BlockwiseLinearBlock{line, BitUnpacker(w), offset});
    // The size of a full block, so a width of 3 moves on by 192 bytes. Only the last block can be
    // shorter, and no offset is used after it.
    offset += 64 * static_cast<uint64_t>(w);
  }
  return std::shared_ptr<const ColumnValues<uint64_t>>(
      std::make_shared<BlockwiseLinearReader>(std::move(blocks), std::move(data), stats));
}

}  // namespace

void column_values_check_lengths(size_t indexes, size_t output) {
  if (indexes != output) panic("assertion failed: indexes.len() == output.len()");
}

uint64_t EmptyColumnValues::get_val(uint32_t) const { empty_get_val(); }

void EmptyColumnValues::get_vals(std::span<const uint32_t> indexes,
                                 std::span<uint64_t> output) const {
  column_values_check_lengths(indexes.size(), output.size());
  // An empty request is valid on an empty column; asking for even one row panics.
  if (!indexes.empty()) empty_get_val();
}

void EmptyColumnValues::get_vals_opt(std::span<const uint32_t> indexes,
                                     std::span<std::optional<uint64_t>> output) const {
  column_values_check_lengths(indexes.size(), output.size());
  if (!indexes.empty()) empty_get_val();
}

void EmptyColumnValues::get_range(uint64_t, std::span<uint64_t> output) const {
  if (!output.empty()) empty_get_val();
}

void ColumnStats::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(min_value, out);
  VInt::serialize_into_vec(gcd, out);
  // The amplitude is stored in units of the gcd in place of the maximum, which deserialize
  // rebuilds as min + gcd * amplitude.
  VInt::serialize_into_vec(amplitude(), out);
  VInt::serialize_into_vec(num_rows, out);
}

Result<ColumnStats, IoError> ColumnStats::deserialize(OwnedBytes& bytes) {
  ColumnStats stats;
  QUILLON_TRY_ASSIGN(stats.min_value, read_vint(bytes));
  QUILLON_TRY_ASSIGN(stats.gcd, read_vint(bytes));
  // The statistics are later divided by the gcd, so zero must be stopped here.
  if (stats.gcd == 0) return invalid_data("GCD of 0 is forbidden");
  QUILLON_TRY_ASSIGN(uint64_t amplitude, read_vint(bytes));
  const uint8_t* pos = bytes.data();
  QUILLON_TRY_ASSIGN(stats.num_rows, VInt::read_u32(&pos, bytes.data() + bytes.len()));
  bytes.advance(static_cast<size_t>(pos - bytes.data()));
  stats.max_value = stats.min_value + stats.gcd * amplitude;
  return stats;
}

uint64_t ColumnStats::num_bytes() const {
  return VInt::encoded_len(min_value) + VInt::encoded_len(gcd) + VInt::encoded_len(amplitude()) +
         VInt::encoded_len(num_rows);
}

void ColumnStatsCollector::collect(uint64_t value) {
  if (min_max_) {
    min_max_ = std::pair(std::min(min_max_->first, value), std::max(min_max_->second, value));
  } else {
    min_max_ = std::pair(value, value);
  }
  ++num_rows_;
  if (!first_value_) {
    first_value_ = value;
    return;
  }
  // The gcd is taken over distances from the first value, as the minimum is not final yet. That is
  // enough: if all values differ from the first by multiples of g, they also differ from the
  // minimum by multiples of g. For 100, 130 and 150 the distances 30 and 50 give 10.
  const uint64_t d = value > *first_value_ ? value - *first_value_ : *first_value_ - value;
  if (d == 0) return;
  if (!gcd_) {
    gcd_ = d;
  } else if (*gcd_ != 1 && d % *gcd_ != 0) {
    gcd_ = std::gcd(d, *gcd_);
  }
}

ColumnStats ColumnStatsCollector::stats() const {
  ColumnStats stats;
  if (min_max_) {
    stats.min_value = min_max_->first;
    stats.max_value = min_max_->second;
  }
  // With no two different values there is no distance to take, and 1 keeps the later divisions
  // valid.
  stats.gcd = gcd_.value_or(1);
  stats.num_rows = num_rows_;
  return stats;
}

// Fits a line through the first and last value, then lowers it to the smallest offset found, so
// that residuals of nearly linear data are small and not negative. The slope is fixed-point with
// 32 fractional bits.
Line Line::train(std::span<const uint64_t> values) {
  const size_t n = values.size();
  // A slope needs two points, and past this check n - 1 is a nonzero divisor.
  if (n <= 1) return Line{};
  const uint64_t first = values.front();
  const uint64_t last = values.back();
  const uint32_t divisor = static_cast<uint32_t>(n - 1);
  const uint64_t dy = last - first;
  uint64_t slope;
  // A wrapped difference above 2^63 is read as a descent. Its size is divided as a positive number
  // and then complemented, which gives the negative slope, one unit lower in the last fractional
  // bit.
  if (dy > (uint64_t{1} << 63)) {
    const uint64_t a = first - last;
    slope = a >= (uint64_t{1} << 32) ? 0 : ~((a << 32) / divisor);
  } else {
    // A rise of 2^32 or more would lose its top bits in the shift, so the line is made flat
    // instead.
    slope = dy >= (uint64_t{1} << 32) ? 0 : (dy << 32) / divisor;
  }
  const Line through_zero{slope, 0};
  // Offsets are compared by their distance from a point 2^32 - 1 below the first value, not
  // directly. If the first value is 5 and an offset is -2, stored as a huge number, its key is
  // still 7 below that of 5, so it counts as the smaller.
  const uint64_t shift = first - ((uint64_t{1} << 32) - 1);
  uint64_t best = 0;
  uint64_t best_key = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = values[i] - through_zero.eval(static_cast<uint32_t>(i));
    const uint64_t key = c - shift;
    if (i == 0 || key < best_key) {
      best = c;
      best_key = key;
    }
  }
  return Line{slope, best};
}

U64Iterable iterable_of(std::span<const uint64_t> values) {
  // The closure keeps only the span, so the underlying values must outlive it. It can be called
  // repeatedly and gives the same order each time.
  return [values](const std::function<void(uint64_t)>& visit) {
    for (uint64_t v : values) visit(v);
  };
}

std::unique_ptr<ColumnCodecEstimator> ColumnCodecEstimator::for_codec(ColumnCodecType codec) {
  switch (codec) {
    case ColumnCodecType::kBitpacked:
      return std::make_unique<BitpackedEstimator>();
    case ColumnCodecType::kLinear:
      return std::make_unique<LinearCodecEstimator>();
    case ColumnCodecType::kBlockwiseLinear:
      return std::make_unique<BlockwiseLinearCodecEstimator>();
  }
  panic("unknown column codec");
}

namespace column_values {

Result<void, IoError> serialize_u64_based_column_values(const U64Iterable& values,
                                                        std::span<const ColumnCodecType> candidates,
                                                        std::vector<uint8_t>& out) {
  ByteSink sink(out);
  return serialize_u64_based_column_values(values, candidates, sink);
}

Result<void, IoError> serialize_u64_based_column_values(const U64Iterable& values,
                                                        std::span<const ColumnCodecType> candidates, ByteSink& out) {
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  for (ColumnCodecType codec : candidates) estimators.push_back(ColumnCodecEstimator::for_codec(codec));
  ColumnStatsCollector collector;
  // This is the first of two walks; the iterable must yield the same values again for the chosen
  // estimator's serialize.
  values([&](uint64_t v) {
    collector.collect(v);
    for (auto& e : estimators) e->collect(v);
  });
  for (auto& e : estimators) e->finalize();
  const ColumnStats stats = collector.stats();
  std::optional<size_t> best;
  uint64_t best_size = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    const std::optional<uint64_t> size = estimators[i]->estimate(stats);
    // The comparison is strict, so on equal sizes the earlier candidate wins and the order of the
    // candidates affects the bytes written.
    if (size && (!best || *size < best_size)) {
      best = i;
      best_size = *size;
    }
  }
  // Reached when there are no candidates, or when only the linear codec is offered for fewer than
  // 512 values.
  if (!best) return invalid_data("No available applicable codec.");
  out.bytes().push_back(static_cast<uint8_t>(candidates[*best]));
  estimators[*best]->serialize(stats, values, out);
  return {};
}

Result<std::shared_ptr<const ColumnValues<uint64_t>>, IoError> load_u64_based_column_values(
    OwnedBytes bytes) {
  if (bytes.is_empty() || bytes[0] >= 3) return invalid_data("Failed to read codec type");
  const auto codec = static_cast<ColumnCodecType>(bytes[0]);
  bytes.advance(1);
  QUILLON_TRY_ASSIGN(ColumnStats stats, ColumnStats::deserialize(bytes));
  using Ptr = std::shared_ptr<const ColumnValues<uint64_t>>;
  switch (codec) {
    case ColumnCodecType::kBitpacked: {
      // Must repeat the computation of the bitpacked writer, which stores no width.
      const uint8_t w = compute_num_bits(stats.amplitude());
      // The length is checked once here, before a reader exists, and not on each row access.
      if (ceil_bytes(stats.num_rows, w) > bytes.len()) {
        return invalid_data("Bitpacked column values shorter than their rows");
      }
      return Ptr(std::make_shared<BitpackedReader>(std::move(bytes), stats, w));
    }
    case ColumnCodecType::kLinear: {
      QUILLON_TRY_ASSIGN(Line line, read_line(bytes));
      QUILLON_TRY_ASSIGN(uint8_t w, read_width(bytes));
      if (ceil_bytes(stats.num_rows, w) > bytes.len()) {
        return invalid_data("Linear column values shorter than their rows");
      }
      return Ptr(std::make_shared<LinearReader>(std::move(bytes), stats, line, w));
    }
    case ColumnCodecType::kBlockwiseLinear:
      return load_blockwise(std::move(bytes), stats);
  }
  return invalid_data("Failed to read codec type");
}

}  // namespace column_values

}  // namespace quillon
