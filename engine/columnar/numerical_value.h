// Numerical fast-field values and the choice of a column's stored type.
//
// A column records I64, U64 and F64 values; unless its type was fixed in
// advance, it is stored as the narrowest type every value fits: I64, else
// U64, else F64.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/common/error.h"
#include "engine/common/result.h"

namespace quillon {

enum class NumericalType : uint8_t { kI64 = 0, kU64 = 1, kF64 = 2 };

// "I64", "U64", "F64".
const char* numerical_type_name(NumericalType type);

struct NumericalValue {
  std::variant<int64_t, uint64_t, double> value;

  static NumericalValue i64(int64_t v) { return {v}; }
  static NumericalValue u64(uint64_t v) { return {v}; }
  static NumericalValue f64(double v) { return {v}; }

  NumericalType type() const { return static_cast<NumericalType>(value.index()); }
  // "I64(-3)", "U64(7)", "F64(1.5)".
  std::string to_string() const;
};

// What a column's values allow it to be stored as.
class CompatibleNumericalTypes {
 public:
  // Open to any type, narrowed by the values seen.
  static CompatibleNumericalTypes dynamic() { return CompatibleNumericalTypes(); }
  // Fixed in advance (from the schema).
  static CompatibleNumericalTypes static_type(NumericalType type);

  // Narrows the dynamic flags. A fixed column refuses a value of another type
  // with an InvalidArgument error (a wrongly typed value must not take down
  // the indexing thread), leaving the column unchanged.
  Result<void> accept_value(const NumericalValue& value);

  NumericalType to_numerical_type() const;

  // A fixed column accepts only its own type; an open one every type its
  // values still fit (F64 always).
  bool is_type_accepted(NumericalType type) const;

  bool all_values_within_i64_range() const { return within_i64_; }
  bool all_values_within_u64_range() const { return within_u64_; }

 private:
  std::optional<NumericalType> static_type_;
  bool within_i64_ = true;
  bool within_u64_ = true;
};

}  // namespace quillon
