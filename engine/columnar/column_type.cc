/*
 * Converts column types between stored codes, names, merge categories and numerical types, and
 * builds the byte key of a column. The functions share no state, and callers meet an absent result
 * where a code or type has no counterpart.
 */
#include "engine/columnar/column_type.h"

namespace quillon {

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  // The enumerators run from 0 to 7 without gaps, so one upper bound is enough before the cast;
  // adding a type means raising that constant too.
  if (code > kMaxColumnTypeCode) return std::nullopt;
  return static_cast<ColumnType>(code);
}

const char* column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
      return "I64";
    case ColumnType::kU64:
      return "U64";
    case ColumnType::kF64:
      return "F64";
    case ColumnType::kBytes:
      return "Bytes";
    case ColumnType::kStr:
      return "Str";
    case ColumnType::kBool:
      return "Bool";
    case ColumnType::kIpAddr:
      return "IpAddr";
    case ColumnType::kDateTime:
      return "DateTime";
  }
  return "?";
}

ColumnTypeCategory column_type_category(ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      return ColumnTypeCategory::kNumerical;
    case ColumnType::kBytes:
      return ColumnTypeCategory::kBytes;
    case ColumnType::kStr:
      return ColumnTypeCategory::kStr;
    case ColumnType::kBool:
      return ColumnTypeCategory::kBool;
    case ColumnType::kIpAddr:
      return ColumnTypeCategory::kIpAddr;
    case ColumnType::kDateTime:
      return ColumnTypeCategory::kDateTime;
  }
  return ColumnTypeCategory::kNumerical;
}

std::optional<NumericalType> numerical_type_of(ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
      return NumericalType::kI64;
    case ColumnType::kU64:
      return NumericalType::kU64;
    case ColumnType::kF64:
      return NumericalType::kF64;
    default:
      return std::nullopt;
  }
}

std::vector<uint8_t> column_key(std::string_view name, ColumnType type) {
  std::vector<uint8_t> key(name.begin(), name.end());
  // The zero byte sorts below every other byte, so the keys of "a" come before those of "ab".
  key.push_back(0x00);
  key.push_back(column_type_code(type));
  return key;
}

}  // namespace quillon
