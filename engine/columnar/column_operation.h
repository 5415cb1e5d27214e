// The operation log of a column being built: how each recorded row start and
// value is encoded into, and read back from, the column's byte list.
//
// One operation is a metadata byte (bit 7 zero, bit 6 the kind: 0 row start,
// 1 value; bits 0-5 the payload length) followed by the payload. Integers
// drop their high zero bytes, so a typical row start or small value costs one
// to three bytes of indexing memory.
//
// The log never leaves the process that wrote it, so a malformed log is a
// broken invariant of the writer and panics rather than returning an error.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/columnar/dictionary_column_writer.h"
#include "engine/columnar/numerical_value.h"

namespace quillon {

// One encoded operation: metadata byte plus at most 16 payload bytes.
class EncodedColumnOperation {
 public:
  static constexpr size_t kMaxLen = 17;

  // `payload` must hold at most 16 bytes.
  EncodedColumnOperation(bool is_value, std::span<const uint8_t> payload);

  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }

 private:
  std::array<uint8_t, kMaxLen> bytes_{};
  uint8_t len_ = 0;
};

EncodedColumnOperation encode_new_row(uint32_t row);
// Type code byte, then the zigzagged i64, the u64 or the 8 f64 bit bytes.
EncodedColumnOperation encode_numerical_value(const NumericalValue& value);
EncodedColumnOperation encode_bool_value(bool value);
// The 16 address bytes, network order.
EncodedColumnOperation encode_ip_addr_value(std::span<const uint8_t, 16> address);
EncodedColumnOperation encode_term_id_value(uint32_t term_id);

// One decoded entry of a numerical (or datetime) column's log.
struct NumericalColumnOperation {
  enum class Kind : uint8_t { kNewRow, kValue };
  Kind kind = Kind::kNewRow;
  uint32_t row = 0;       // for kNewRow
  NumericalValue value{};  // for kValue

  static NumericalColumnOperation new_row(uint32_t r) { return {Kind::kNewRow, r, {}}; }
  static NumericalColumnOperation of_value(NumericalValue v) { return {Kind::kValue, 0, v}; }
};

// Append the operations of a whole log to `out`. Panic with "Invalid op
// metadata byte" on a metadata byte with bit 7 set, and on any payload the
// writer never produces (truncated, missing or unknown type code, too long).
void decode_numerical_operations(std::span<const uint8_t> log, std::vector<NumericalColumnOperation>& out);
void decode_term_id_operations(std::span<const uint8_t> log, std::vector<TermIdOperation>& out);

}  // namespace quillon
