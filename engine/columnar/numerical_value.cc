/*
 * Chooses the type a numerical column is stored as and formats values for messages. `accept_value`
 * is called per value and clears a range flag when a value does not fit; `to_numerical_type` and
 * `is_type_accepted` read the flags afterwards. A type fixed in advance bypasses the flags
 * altogether.
 */
#include "engine/columnar/numerical_value.h"

#include <sstream>

namespace quillon {

const char* numerical_type_name(NumericalType type) {
  switch (type) {
    case NumericalType::kI64:
      return "I64";
    case NumericalType::kU64:
      return "U64";
    case NumericalType::kF64:
      return "F64";
  }
  return "?";
}

std::string NumericalValue::to_string() const {
  std::ostringstream out;
  out << numerical_type_name(type()) << '(';
  std::visit([&](auto v) { out << v; }, value);
  out << ')';
  return out.str();
}

CompatibleNumericalTypes CompatibleNumericalTypes::static_type(NumericalType type) {
  CompatibleNumericalTypes t;
  t.static_type_ = type;
  return t;
}

// Flags only ever go from true to false, so the order of values does not matter. An I64 of -1
// rules out U64, a U64 of 2^63 - 1 rules out I64, and both together leave F64.
Result<void> CompatibleNumericalTypes::accept_value(const NumericalValue& value) {
  if (static_type_) {
    if (value.type() != *static_type_) {
      return QuillonError::invalid_argument(std::string("Input type forbidden. This column has been forced to type ") +
                                            numerical_type_name(*static_type_) + ", received " +
                                            value.to_string());
    }
    return {};
  }
  if (const auto* i = std::get_if<int64_t>(&value.value)) {
    within_u64_ = within_u64_ && *i >= 0;
  } else if (const auto* u = std::get_if<uint64_t>(&value.value)) {
    // Strict on purpose: 2^63 - 1 itself counts as outside.
    within_i64_ = within_i64_ && *u < static_cast<uint64_t>(INT64_MAX);
  } else {
    within_i64_ = false;
    within_u64_ = false;
  }
  return {};
}

bool CompatibleNumericalTypes::is_type_accepted(NumericalType type) const {
  if (static_type_) return *static_type_ == type;
  switch (type) {
    case NumericalType::kI64:
      return within_i64_;
    case NumericalType::kU64:
      return within_u64_;
    case NumericalType::kF64:
      return true;
  }
  return false;
}

// I64 is tried first, so it wins when both flags still hold, as they do for a column without
// values.
NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (static_type_) return *static_type_;
  if (within_i64_) return NumericalType::kI64;
  if (within_u64_) return NumericalType::kU64;
  return NumericalType::kF64;
}

}  // namespace quillon
