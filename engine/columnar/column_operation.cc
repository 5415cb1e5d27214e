/*
 * Turns row starts and values into short byte records and reads whole logs of them back. The
 * encoders build a payload, mostly through put_compact_u64, and the EncodedColumnOperation
 * constructor puts the metadata byte in front. Both decoders share for_each_operation, which
 * checks the framing, and only interpret the payload it hands them. A record does not say what
 * kind of column it belongs to, so the caller must pick the decoder that matches the encoder used.
 */
#include "engine/columnar/column_operation.h"

#include <bit>
#include <cstring>

#include "engine/common/panic.h"

namespace quillon {
namespace {

constexpr uint8_t kValueBit = 0x40;
constexpr uint8_t kInvalidBit = 0x80;
constexpr uint8_t kLenMask = 0x3F;

// Little-endian bytes of `v` without its high zero bytes; returns the count.
size_t put_compact_u64(uint64_t v, uint8_t* out) {
  size_t n = 0;
  // Zero writes no bytes at all, so row 0 and term 0 become a lone metadata byte.
  while (v != 0) {
    out[n++] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return n;
}

// Takes at most 8 bytes, since a shift by 64 or more is undefined; both callers check the payload
// size first. An empty span gives 0.
uint64_t read_compact_u64(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

// Walks the log, calling on_op(is_value, payload) for every operation.
template <class F>
void for_each_operation(std::span<const uint8_t> log, F&& on_op) {
  size_t pos = 0;
  while (pos < log.size()) {
    const uint8_t meta = log[pos++];
    if (meta & kInvalidBit) panic("Invalid op metadata byte");
    const size_t len = meta & kLenMask;
    // Compares with the bytes left instead of testing afterwards, because subspan() requires the
    // range to lie inside the log.
    if (len > log.size() - pos) panic("Column operation log ends inside an operation");
    on_op((meta & kValueBit) != 0, log.subspan(pos, len));
    pos += len;
  }
}

uint32_t read_u32_payload(std::span<const uint8_t> payload) {
  if (payload.size() > 4) panic("Column operation payload too long for a u32");
  return static_cast<uint32_t>(read_compact_u64(payload));
}

}  // namespace

EncodedColumnOperation::EncodedColumnOperation(bool is_value, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxLen - 1) panic("Column operation payload too long");
  bytes_[0] = static_cast<uint8_t>((is_value ? kValueBit : 0) | payload.size());
  if (!payload.empty()) std::memcpy(bytes_.data() + 1, payload.data(), payload.size());
  len_ = static_cast<uint8_t>(payload.size() + 1);
}

EncodedColumnOperation encode_new_row(uint32_t row) {
  uint8_t buf[8];
  const size_t n = put_compact_u64(row, buf);
  return EncodedColumnOperation(false, {buf, n});
}

EncodedColumnOperation encode_numerical_value(const NumericalValue& value) {
  uint8_t buf[9];
  buf[0] = static_cast<uint8_t>(value.type());
  size_t n = 1;
  if (const auto* i = std::get_if<int64_t>(&value.value)) {
    const uint64_t u = static_cast<uint64_t>(*i);
    // Zigzag keeps small negative numbers short: the arithmetic shift gives all ones for a
    // negative value, so -1 becomes 1, 1 becomes 2 and -2 becomes 3.
    const uint64_t zigzag = (u << 1) ^ static_cast<uint64_t>(*i >> 63);
    n += put_compact_u64(zigzag, buf + 1);
  } else if (const auto* u = std::get_if<uint64_t>(&value.value)) {
    n += put_compact_u64(*u, buf + 1);
  } else {
    // Doubles are written at full width, as their zero bytes tend to be the low ones: 1.0 is
    // 0x3FF0000000000000, where dropping high zero bytes saves nothing.
    const uint64_t bits = std::bit_cast<uint64_t>(std::get<double>(value.value));
    for (int k = 0; k < 8; ++k) buf[1 + k] = static_cast<uint8_t>(bits >> (8 * k));
    n += 8;
  }
  return EncodedColumnOperation(true, {buf, n});
}

EncodedColumnOperation encode_bool_value(bool value) {
  const uint8_t b = value ? 1 : 0;
  return EncodedColumnOperation(true, {&b, 1});
}

EncodedColumnOperation encode_ip_addr_value(std::span<const uint8_t, 16> address) {
  return EncodedColumnOperation(true, address);
}

EncodedColumnOperation encode_term_id_value(uint32_t term_id) {
  uint8_t buf[8];
  const size_t n = put_compact_u64(term_id, buf);
  return EncodedColumnOperation(true, {buf, n});
}

void decode_numerical_operations(std::span<const uint8_t> log, std::vector<NumericalColumnOperation>& out) {
  for_each_operation(log, [&](bool is_value, std::span<const uint8_t> payload) {
    if (!is_value) {
      out.push_back(NumericalColumnOperation::new_row(read_u32_payload(payload)));
      return;
    }
    if (payload.empty()) panic("Numerical column operation without its type code");
    // One type code byte plus at most eight value bytes, the limit of read_compact_u64.
    if (payload.size() > 9) panic("Numerical column operation payload too long");
    const uint64_t u = read_compact_u64(payload.subspan(1));
    switch (payload[0]) {
      case static_cast<uint8_t>(NumericalType::kI64):
        // Undoes the zigzag: for u = 1 this is 0 ^ (0 - 1), all ones, which is -1.
        out.push_back(NumericalColumnOperation::of_value(
            NumericalValue::i64(static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))))));
        break;
      case static_cast<uint8_t>(NumericalType::kU64):
        out.push_back(NumericalColumnOperation::of_value(NumericalValue::u64(u)));
        break;
      case static_cast<uint8_t>(NumericalType::kF64):
        out.push_back(NumericalColumnOperation::of_value(NumericalValue::f64(std::bit_cast<double>(u))));
        break;
      default:
        panic("Unknown numerical type code in a column operation");
    }
  });
}

void decode_term_id_operations(std::span<const uint8_t> log, std::vector<TermIdOperation>& out) {
  for_each_operation(log, [&](bool is_value, std::span<const uint8_t> payload) {
    const uint32_t id = read_u32_payload(payload);
    out.push_back(is_value ? TermIdOperation::value(id) : TermIdOperation::new_row(id));
  });
}

}  // namespace quillon
