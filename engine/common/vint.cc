/*
 * Packs unsigned integers into seven-bit groups and reads them back with bounds checks. The
 * writers share one loop: while 128 or more remains, the low group goes out without the stop bit,
 * and the last group then goes out with it. The readers all go through read_generic, which moves a
 * local cursor and stores it in *pos only on success.
 */
#include "engine/common/vint.h"

namespace quillon {

namespace {

constexpr const char* kTruncated = "Reach end of buffer while reading VInt";

// Reads at most `max_len` bytes into a T. The group that reaches past the top
// of T must not carry bits above it: shifting them out would turn damaged
// bytes into a plausible but wrong value.
template <class T>
Result<T, IoError> read_generic(const uint8_t** pos, const uint8_t* end, size_t max_len, const char* too_long) {
  constexpr size_t kBits = sizeof(T) * 8;
  T value = 0;
  const uint8_t* p = *pos;
  for (size_t i = 0; i < max_len; ++i) {
    if (p == end) return IoError(IoErrorKind::kInvalidData, kTruncated);
    const uint8_t b = *p++;
    const size_t shift = 7 * i;
    if (shift >= kBits) return IoError(IoErrorKind::kInvalidData, too_long);
    const unsigned group = b & 0x7Fu;
    // Matters for the last group a type can hold. For a u64 the tenth byte has shift 63, leaving
    // one bit of room: group 1 passes, while group 2 leaves 1 after the shift and is refused.
    if (shift + 7 > kBits && (group >> (kBits - shift)) != 0) {
      return IoError(IoErrorKind::kInvalidData, too_long);
    }
    value |= static_cast<T>(group) << shift;
    if (b & 0x80) {
      *pos = p;
      return value;
    }
  }
  return IoError(IoErrorKind::kInvalidData, too_long);
}

}  // namespace

size_t VInt::serialize_into(uint64_t value, uint8_t buf[kMaxLen64]) {
  size_t n = 0;
  while (value >= 128) {
    buf[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(value | 0x80);
  return n;
}

void VInt::serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxLen64];
  const size_t n = serialize_into(value, buf);
  out.insert(out.end(), buf, buf + n);
}

void VInt::serialize_u128_into_vec(u128 value, std::vector<uint8_t>& out) {
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value | 0x80));
}

size_t VInt::encoded_len(uint64_t value) {
  size_t n = 1;
  while (value >= 128) {
    value >>= 7;
    ++n;
  }
  return n;
}

Result<uint64_t, IoError> VInt::read_u64(const uint8_t** pos, const uint8_t* end) {
  return read_generic<uint64_t>(pos, end, kMaxLen64, "Corrupted data. Invalid VInt 64");
}

Result<uint32_t, IoError> VInt::read_u32(const uint8_t** pos, const uint8_t* end) {
  const uint8_t* p = *pos;
  // Five groups carry up to 35 bits, so the value is read as 64 bits and then compared with
  // UINT32_MAX. The separate cursor p keeps *pos in place when that later check refuses a value
  // read_generic accepted.
  auto v = read_generic<uint64_t>(&p, end, 5, "Corrupted data. Invalid VInt 32");
  if (!v.ok()) return std::move(v).error();
  if (v.value() > UINT32_MAX) return IoError(IoErrorKind::kInvalidData, "Corrupted data. Invalid VInt 32");
  *pos = p;
  return static_cast<uint32_t>(v.value());
}

Result<u128, IoError> VInt::read_u128(const uint8_t** pos, const uint8_t* end) {
  return read_generic<u128>(pos, end, kMaxLen128, "Corrupted data. Invalid VInt 128");
}

}  // namespace quillon
