// Term: one key of the inverted index, a field together with one encoded
// value.
//
// The value bytes start with the Type code of the value; the rest is the
// value encoded so that comparing two values of one type byte by byte, as
// unsigned bytes, gives the order of the values (the sorted term dictionary
// and range queries rely on it):
//   Str, Bytes   the bytes as they are (text in UTF-8)
//   U64          8 bytes big-endian
//   I64, Date    the value with its sign bit flipped, 8 bytes big-endian
//                (a Date is its nanoseconds; from_date keeps whole seconds)
//   F64          the ordered mapping below, 8 bytes big-endian
//   Bool         0 or 1 as 8 bytes big-endian
//   Facet        the encoded facet text (steps joined by 0x00)
//   IpAddr       16 bytes of the IPv6 address in network order
//   Json         the path (segments joined by 0x01), 0x00, then the code and
//                encoding of the value found at that path
// Ordered mapping of a double's bits b: sign bit set -> every bit inverted;
// otherwise -> the sign bit set.
//
// Terms made by this program's code always carry a valid code. Bytes read
// from a file are untrusted: check their code with type_from_code before
// making a Term of them. Every decoder here checks its lengths and reads no
// byte outside the term.
//
// Thread safety: a plain value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/date_time.h"
#include "engine/schema/facet.h"
#include "engine/schema/field.h"
#include "engine/schema/field_type.h"

namespace quillon {

class Term {
 public:
  // The term of `field` whose value bytes are the code of `type` followed by
  // `value_bytes` unchanged (already encoded). Serves for Str, Bytes and
  // Facet terms.
  Term(Field field, Type type, std::span<const uint8_t> value_bytes);
  Term(Field field, Type type, std::string_view value_bytes);

  static Term from_u64(Field field, uint64_t value);
  static Term from_i64(Field field, int64_t value);
  static Term from_f64(Field field, double value);
  static Term from_bool(Field field, bool value);
  // Truncated toward zero to whole seconds first, so every instant of one
  // second (before 1970 too) gives the same term.
  static Term from_date(Field field, DateTime value);
  static Term from_text(Field field, std::string_view text);
  static Term from_bytes(Field field, std::span<const uint8_t> bytes);
  static Term from_facet(Field field, const Facet& facet);
  // `address`: the 16 bytes of an IPv6 address in network order (an IPv4
  // address as its IPv4-mapped IPv6 address).
  static Term from_ip_addr(Field field, const std::array<uint8_t, 16>& address);

  Field field() const { return field_; }
  // The Type of the code byte. A code that is none of the ten is a broken
  // invariant: stops the thread with "The term has an invalid type code".
  Type value_type() const;
  // The encoded value, without the code byte: what the term dictionary holds.
  std::span<const uint8_t> serialized_value_bytes() const { return std::span(bytes_).subspan(1); }
  // The code byte followed by the encoded value.
  std::span<const uint8_t> serialized_term() const { return bytes_; }

  // Typed readers: the value when the term has that type and the length of
  // its encoding (8 bytes for U64, I64, F64, Bool and Date, 16 for IpAddr),
  // nothing otherwise. Str and Facet also need valid UTF-8.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;
  std::optional<std::string_view> as_str() const;
  std::optional<Facet> as_facet() const;
  std::optional<std::span<const uint8_t>> as_bytes() const;
  std::optional<std::array<uint8_t, 16>> as_ip_addr() const;
  // A Json term's path bytes and the nested value's bytes (code and
  // encoding); nothing when there is no byte 0x00 ending the path.
  struct JsonValue {
    std::span<const uint8_t> path;
    std::span<const uint8_t> value;
  };
  std::optional<JsonValue> as_json() const;

  // Term(field=2, type=Str, "hello"); for Json
  // Term(field=0, type=Json, path=a.b, type=Str, "x"). A value that cannot
  // be decoded leaves its part empty: Term(field=0, type=U64, ). A Json path
  // that is not UTF-8 fails the writing: the stream's failbit is set and
  // nothing more is written. A nested Json code that is none of the ten stops
  // the thread, as value_type() does.
  std::ostream& fmt(std::ostream& out) const;
  // fmt into a string; on a failed writing, the text written before it.
  std::string debug_string() const;

  // By field id, then by the value bytes (code included) as unsigned bytes,
  // a prefix first.
  friend std::strong_ordering operator<=>(const Term& a, const Term& b) {
    if (const auto c = a.field_ <=> b.field_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }
  friend bool operator==(const Term& a, const Term& b) = default;

 private:
  Term(Field field, Type type, size_t value_capacity);
  void append_u64(uint64_t value);

  // Never empty: byte 0 is the code.
  std::vector<uint8_t> bytes_;
  Field field_;
};

}  // namespace quillon

template <>
struct std::hash<quillon::Term> {
  size_t operator()(const quillon::Term& term) const noexcept {
    const std::span<const uint8_t> bytes = term.serialized_term();
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::hash<std::string_view>()(view) * 31 + term.field().field_id();
  }
};
