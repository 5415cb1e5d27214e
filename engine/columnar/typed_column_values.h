// Column values of every numerical type over the u64 value section.
//
// Each type is stored through a strictly increasing mapping to u64
// (ColumnValueMapping<T>), so the u64 codecs, their statistics and their
// range searches serve every type unchanged:
// - MappedColumnValues<T>: a u64 codec reader presented as T.
// - U64View<T>: a T column presented in the u64 domain (for re-encoding).
// - CoercedColumnValues: numerical columns read as another numerical type.
//
// Thread safety: all views are immutable and shareable.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "engine/columnar/column_values.h"
#include "engine/common/date_time.h"
#include "engine/common/ordered_u64.h"

namespace quillon {

template <class T>
struct ColumnValueMapping;

template <>
struct ColumnValueMapping<uint64_t> {
  static constexpr uint64_t to_u64(uint64_t v) { return v; }
  static constexpr uint64_t from_u64(uint64_t u) { return u; }
};

template <>
struct ColumnValueMapping<int64_t> {
  static constexpr uint64_t to_u64(int64_t v) { return i64_to_ordered_u64(v); }
  static constexpr int64_t from_u64(uint64_t u) { return ordered_u64_to_i64(u); }
};

template <>
struct ColumnValueMapping<DateTime> {
  static constexpr uint64_t to_u64(DateTime v) {
    return ColumnValueMapping<int64_t>::to_u64(v.into_timestamp_nanos());
  }
  static constexpr DateTime from_u64(uint64_t u) {
    return DateTime::from_timestamp_nanos(ColumnValueMapping<int64_t>::from_u64(u));
  }
};

template <>
struct ColumnValueMapping<double> {
  static constexpr uint64_t to_u64(double v) { return f64_to_ordered_u64(v); }
  static constexpr double from_u64(uint64_t u) { return ordered_u64_to_f64(u); }
};

template <>
struct ColumnValueMapping<bool> {
  static constexpr uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static constexpr bool from_u64(uint64_t u) { return u != 0; }
};

// Row ids (the start offsets of multivalued column indexes).
template <>
struct ColumnValueMapping<uint32_t> {
  static constexpr uint64_t to_u64(uint32_t v) { return v; }
  static constexpr uint32_t from_u64(uint64_t u) { return static_cast<uint32_t>(u); }
};

template <class T>
uint64_t to_u64(T v) {
  return ColumnValueMapping<T>::to_u64(v);
}
template <class T>
T from_u64(uint64_t u) {
  return ColumnValueMapping<T>::from_u64(u);
}

// A u64 codec reader presented as T.
template <class T>
class MappedColumnValues final : public ColumnValues<T> {
 public:
  explicit MappedColumnValues(std::shared_ptr<const ColumnValues<uint64_t>> inner)
      : inner_(std::move(inner)) {}

  T get_val(uint32_t idx) const override { return from_u64<T>(inner_->get_val(idx)); }
  void get_row_ids_for_value_range(T low, T high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    inner_->get_row_ids_for_value_range(to_u64(low), to_u64(high), rows, hits);
  }
  T min_value() const override { return from_u64<T>(inner_->min_value()); }
  T max_value() const override { return from_u64<T>(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }

 private:
  std::shared_ptr<const ColumnValues<uint64_t>> inner_;
};

// A T column presented in the u64 domain.
template <class T>
class U64View final : public ColumnValues<uint64_t> {
 public:
  explicit U64View(std::shared_ptr<const ColumnValues<T>> inner) : inner_(std::move(inner)) {}

  uint64_t get_val(uint32_t idx) const override { return to_u64(inner_->get_val(idx)); }
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    inner_->get_row_ids_for_value_range(from_u64<T>(low), from_u64<T>(high), rows, hits);
  }
  uint64_t min_value() const override { return to_u64(inner_->min_value()); }
  uint64_t max_value() const override { return to_u64(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }

 private:
  std::shared_ptr<const ColumnValues<T>> inner_;
};

// Saturating conversions of search bounds into the inner type: truncation
// toward zero, NaN becoming 0.
int64_t f64_bound_to_i64(double v);
uint64_t f64_bound_to_u64(double v);

// Conversions between the numerical types a merge may need:
// i64 or u64 read as f64 (nearest value), u64 as i64 and i64 as u64 (bits
// unchanged; only made for values both types hold).
template <class From, class To>
class CoercedColumnValues final : public ColumnValues<To> {
  static_assert((std::is_same_v<To, double> &&
                 (std::is_same_v<From, int64_t> || std::is_same_v<From, uint64_t>)) ||
                (std::is_same_v<To, int64_t> && std::is_same_v<From, uint64_t>) ||
                (std::is_same_v<To, uint64_t> && std::is_same_v<From, int64_t>));

 public:
  explicit CoercedColumnValues(std::shared_ptr<const ColumnValues<From>> inner)
      : inner_(std::move(inner)) {}

  To get_val(uint32_t idx) const override { return convert(inner_->get_val(idx)); }
  void get_row_ids_for_value_range(To low, To high, RowRange rows,
                                   std::vector<uint32_t>& hits) const override {
    inner_->get_row_ids_for_value_range(bound(low), bound(high), rows, hits);
  }
  To min_value() const override { return convert(inner_->min_value()); }
  To max_value() const override { return convert(inner_->max_value()); }
  uint32_t num_vals() const override { return inner_->num_vals(); }

 private:
  static To convert(From v) { return static_cast<To>(v); }
  static From bound(To v) {
    if constexpr (std::is_same_v<To, double>) {
      if constexpr (std::is_same_v<From, int64_t>) {
        return f64_bound_to_i64(v);
      } else {
        return f64_bound_to_u64(v);
      }
    } else {
      return static_cast<From>(v);
    }
  }

  std::shared_ptr<const ColumnValues<From>> inner_;
};

}  // namespace quillon
