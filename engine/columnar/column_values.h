// Column values: the read interface over a column's values by position, and
// the u64 value section that stores them (a codec byte, the column
// statistics, then bitpacked, linear or blockwise linear data).
//
// Writing reads the values twice: once to gather the statistics and let every
// candidate codec estimate its size, once to write with the smallest. The
// estimates use single-precision arithmetic and decide the bytes written, so
// they must be computed in exactly the order below (the build disables
// floating-point contraction).
//
// Loading distrusts the bytes: codec headers, widths, block tables and data
// lengths are all checked, and a damaged section is an invalid-data IoError,
// never a read outside the section.
//
// Thread safety: readers are immutable and may be shared across threads.
// Writing runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/bitpacker/bitpacker.h"
#include "engine/columnar/byte_sink.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"

namespace quillon {

// Values of a column, addressed by position 0 .. num_vals() - 1.
// Callers ask only for positions below num_vals().
template <class T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  virtual T get_val(uint32_t idx) const = 0;

  // Fills output[p] with get_val(indexes[p]).
  virtual void get_vals(std::span<const uint32_t> indexes, std::span<T> output) const {
    check_lengths(indexes.size(), output.size());
    size_t p = 0;
    // Four rows per step lets independent loads overlap.
    for (; p + 4 <= indexes.size(); p += 4) {
      output[p] = get_val(indexes[p]);
      output[p + 1] = get_val(indexes[p + 1]);
      output[p + 2] = get_val(indexes[p + 2]);
      output[p + 3] = get_val(indexes[p + 3]);
    }
    for (; p < indexes.size(); ++p) output[p] = get_val(indexes[p]);
  }

  virtual void get_vals_opt(std::span<const uint32_t> indexes,
                            std::span<std::optional<T>> output) const {
    check_lengths(indexes.size(), output.size());
    size_t p = 0;
    for (; p + 4 <= indexes.size(); p += 4) {
      output[p] = get_val(indexes[p]);
      output[p + 1] = get_val(indexes[p + 1]);
      output[p + 2] = get_val(indexes[p + 2]);
      output[p + 3] = get_val(indexes[p + 3]);
    }
    for (; p < indexes.size(); ++p) output[p] = get_val(indexes[p]);
  }

  // Fills output[p] with get_val(start + p).
  virtual void get_range(uint64_t start, std::span<T> output) const {
    for (size_t p = 0; p < output.size(); ++p) {
      output[p] = get_val(static_cast<uint32_t>(start + p));
    }
  }

  // Appends to `hits`, ascending, the positions of [rows.start, rows.end)
  // whose value v satisfies low <= v <= high. Existing hits are kept; rows at
  // or beyond num_vals() are never reported.
  virtual void get_row_ids_for_value_range(T low, T high, RowRange rows,
                                           std::vector<uint32_t>& hits) const = 0;

  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;

  // Iteration over all values in position order.
  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const ColumnValues* values, uint32_t pos) : values_(values), pos_(pos) {}
    T operator*() const { return values_->get_val(pos_); }
    Iterator& operator++() {
      ++pos_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const Iterator& other) const { return pos_ == other.pos_; }

   private:
    const ColumnValues* values_ = nullptr;
    uint32_t pos_ = 0;
  };
  struct Iter {
    const ColumnValues* values;
    Iterator begin() const { return Iterator(values, 0); }
    Iterator end() const { return Iterator(values, values->num_vals()); }
  };
  Iter iter() const { return Iter{this}; }

 protected:
  static void check_lengths(size_t indexes, size_t output);
};

void column_values_check_lengths(size_t indexes, size_t output);

template <class T>
void ColumnValues<T>::check_lengths(size_t indexes, size_t output) {
  column_values_check_lengths(indexes, output);
}

// The values of a column a segment does not have.
class EmptyColumnValues final : public ColumnValues<uint64_t> {
 public:
  uint64_t get_val(uint32_t idx) const override;
  void get_vals(std::span<const uint32_t> indexes, std::span<uint64_t> output) const override;
  void get_vals_opt(std::span<const uint32_t> indexes,
                    std::span<std::optional<uint64_t>> output) const override;
  void get_range(uint64_t start, std::span<uint64_t> output) const override;
  void get_row_ids_for_value_range(uint64_t, uint64_t, RowRange,
                                   std::vector<uint32_t>&) const override {}
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return 0; }
  uint32_t num_vals() const override { return 0; }
};

// The codec byte that opens a value section.
enum class ColumnCodecType : uint8_t { kBitpacked = 0, kLinear = 1, kBlockwiseLinear = 2 };

// Statistics heading every value section.
struct ColumnStats {
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint64_t gcd = 1;  // never 0
  uint32_t num_rows = 0;

  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  void serialize(std::vector<uint8_t>& out) const;
  // Reads the four VInts from the front of `bytes` and advances past them.
  static Result<ColumnStats, IoError> deserialize(OwnedBytes& bytes);
  uint64_t num_bytes() const;

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Minimum, maximum, count and the gcd of the distances from the first value.
class ColumnStatsCollector {
 public:
  void collect(uint64_t value);
  ColumnStats stats() const;

 private:
  std::optional<std::pair<uint64_t, uint64_t>> min_max_;
  std::optional<uint64_t> first_value_;
  std::optional<uint64_t> gcd_;
  uint32_t num_rows_ = 0;
};

// A line through a block of values: a signed 32.32 fixed-point slope held in
// a u64, and an intercept, both modulo 2^64.
struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const {
    const uint64_t p = static_cast<uint64_t>(x) * slope;
    const int64_t shifted = static_cast<int64_t>(p) >> 32;
    return static_cast<uint64_t>(shifted) + intercept;
  }
  // REQUIRES: values is not empty.
  static Line train(std::span<const uint64_t> values);

  friend bool operator==(const Line&, const Line&) = default;
};

// A source of u64 values that can be walked from the start more than once;
// every walk must give the same values.
using U64Iterable = std::function<void(const std::function<void(uint64_t)>&)>;

// An iterable over a vector the caller keeps alive.
U64Iterable iterable_of(std::span<const uint64_t> values);

class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  virtual void collect(uint64_t value) = 0;
  virtual void finalize() = 0;
  // Bytes the codec would take after the codec byte, or none when it cannot
  // encode these values.
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the statistics and the codec data (not the codec byte).
  virtual void serialize(const ColumnStats& stats, const U64Iterable& values, ByteSink& out) const = 0;

  static std::unique_ptr<ColumnCodecEstimator> for_codec(ColumnCodecType codec);
};

// The candidate lists in use.
inline constexpr ColumnCodecType kColumnValuesCodecs[] = {ColumnCodecType::kBitpacked,
                                                          ColumnCodecType::kBlockwiseLinear};
inline constexpr ColumnCodecType kStartOffsetCodecs[] = {ColumnCodecType::kBitpacked,
                                                         ColumnCodecType::kLinear};

namespace column_values {

// Appends a value section for `values` to `out`, choosing among `candidates`
// (earlier wins ties). Fails with "No available applicable codec." before
// writing anything when no candidate applies.
Result<void, IoError> serialize_u64_based_column_values(const U64Iterable& values,
                                                        std::span<const ColumnCodecType> candidates, ByteSink& out);
Result<void, IoError> serialize_u64_based_column_values(const U64Iterable& values,
                                                        std::span<const ColumnCodecType> candidates,
                                                        std::vector<uint8_t>& out);

// Opens a value section spanning all of `bytes`.
Result<std::shared_ptr<const ColumnValues<uint64_t>>, IoError> load_u64_based_column_values(
    OwnedBytes bytes);

}  // namespace column_values

}  // namespace quillon
