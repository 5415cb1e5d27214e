// The types a column of a ".fast" file can have, as stored in its key.
//
// A column key is the column name, a 0x00 byte and the type code, so the
// columns of one name sit next to each other in code order. Merges group the
// three numerical types together (they can be converted into one another);
// every other type is a group of its own.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/columnar/numerical_value.h"

namespace quillon {

enum class ColumnType : uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
  kBytes = 3,
  kStr = 4,
  kBool = 5,
  kIpAddr = 6,
  kDateTime = 7,
};

inline constexpr uint8_t kMaxColumnTypeCode = 7;

// The 20-byte footer of a ".fast" file ends with the format version and this
// magic. Version 2 is written; version 1 (multivalued indexes without their
// optional part) is still read.
inline constexpr uint32_t kColumnarMagic = 0x42777102;
inline constexpr uint32_t kColumnarFormatVersion = 2;
inline constexpr size_t kColumnarFooterLen = 20;

// Ranks give the grouping order of a merge.
enum class ColumnTypeCategory : uint8_t {
  kNumerical = 0,
  kBytes = 1,
  kStr = 2,
  kBool = 3,
  kIpAddr = 4,
  kDateTime = 5,
};

inline constexpr uint8_t column_type_code(ColumnType type) { return static_cast<uint8_t>(type); }
// None for a code above 7.
std::optional<ColumnType> column_type_from_code(uint8_t code);
// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
const char* column_type_name(ColumnType type);
ColumnTypeCategory column_type_category(ColumnType type);
// The column type that stores a numerical type (same code).
inline constexpr ColumnType column_type_of(NumericalType type) { return static_cast<ColumnType>(type); }
// The numerical type of I64, U64 and F64 columns; none for the others.
std::optional<NumericalType> numerical_type_of(ColumnType type);

// name + 0x00 + type code.
std::vector<uint8_t> column_key(std::string_view name, ColumnType type);

}  // namespace quillon
