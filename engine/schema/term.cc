/*
 * Builds terms as a type code byte followed by the value's bytes, takes typed values back out of
 * that layout and renders it as debug text. Numbers, booleans and dates share one form of eight
 * big-endian bytes, with signed, floating-point and date values first mapped to an unsigned
 * integer. The constructors put the code in first, and the from_ functions append the value after
 * it. The as_ functions compare the code before decoding and return nothing on a mismatch, so a
 * term must hold at least its code byte. Debug output goes through write_value, which calls itself
 * for the value nested in a Json term.
 */
#include "engine/schema/term.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine/common/ordered_u64.h"
#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "engine/json/json_writer.h"

namespace quillon {

namespace {

// The first byte of this value ends the path, so a path cannot contain it.
constexpr uint8_t kJsonEndOfPath = 0x00;
// Separates the segments of a path; the debug text shows it as a dot.
constexpr uint8_t kJsonPathSep = 0x01;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A view of the same memory, valid only as long as the bytes are.
std::string_view as_chars(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The 8-byte big-endian value of an encoding that has exactly 8 bytes.
std::optional<uint64_t> read_be_u64(std::span<const uint8_t> value) {
  // A shorter or longer value is refused whole instead of being read in part.
  if (value.size() != 8) return std::nullopt;
  uint64_t out = 0;
  // The first byte ends up most significant: six zero bytes, then 1 and 2, give 1 * 256 + 2 = 258.
  for (const uint8_t b : value) out = (out << 8) | b;
  return out;
}

// The usual text of an IPv6 address: the longest run of two or more zero
// groups (the first of equal runs) becomes "::", groups in lower-case hex
// without leading zeros; an IPv4-mapped address ends in its dotted IPv4 form.
std::string ipv6_text(std::span<const uint8_t> octets) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // This and the reads below use fixed positions, so `octets` must hold 16 bytes; write_value
  // checks that before calling.
  if (std::memcmp(octets.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return "::ffff:" + std::to_string(octets[12]) + "." + std::to_string(octets[13]) + "." +
           std::to_string(octets[14]) + "." + std::to_string(octets[15]);
  }
  uint16_t groups[8];
  // The octets are promoted to int before the shift, so no bits are lost: 0x12 and 0x34 give
  // 0x1234.
  for (size_t g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>(octets[2 * g] << 8 | octets[2 * g + 1]);
  // 8 is one past the last group and means "no run", because the output loop never reaches it.
  size_t best_start = 8;
  size_t best_len = 0;
  for (size_t g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    size_t end = g;
    while (end < 8 && groups[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs. For groups 1,0,0,2,0,0,0,3 the run at 1
    // has length 2 and is replaced by the one at 4 with length 3, giving "1:0:0:2::3".
    if (end - g > best_len) best_start = g, best_len = end - g;
    g = end;
  }
  // A single zero group is written as "0", so the run is dropped.
  if (best_len < 2) best_start = 8, best_len = 0;
  auto hex = [](uint16_t group) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", group);
    return std::string(buf);
  };
  std::string out;
  for (size_t g = 0; g < 8;) {
    if (g == best_start) {
      out += "::";
      g += best_len;
      continue;
    }
    // No colon goes before the first group or right after "::", which already supplies the
    // separator.
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(groups[g]);
    ++g;
  }
  return out;
}

// A Json value's path and nested value (code and encoding); nothing without
// the byte ending the path.
std::optional<Term::JsonValue> split_json(std::span<const uint8_t> value) {
  for (size_t i = 0; i < value.size(); ++i) {
    // Only the first end byte counts; later zero bytes belong to the nested value, as in most
    // small numbers. Both spans point into `value`.
    if (value[i] == kJsonEndOfPath) return Term::JsonValue{value.first(i), value.subspan(i + 1)};
  }
  return std::nullopt;
}

// An unknown code means a malformed term and stops the thread, unlike an undecodable value, which
// is tolerated.
Type checked_type(uint8_t code) {
  const std::optional<Type> type = type_from_code(code);
  if (!type) panic("The term has an invalid type code");
  return *type;
}

// The value part of the debug text of a value of `type` encoded as `value`
// (without its code). Undecodable values write nothing. Returns false when
// the writing fails (a Json path that is not UTF-8).
bool write_value(std::ostream& out, Type type, std::span<const uint8_t> value) {
  switch (type) {
    case Type::kStr:
      // Invalid text is left out but still counts as success, so the caller closes the parenthesis
      // as usual.
      if (is_valid_utf8(value)) out << quote_text(as_chars(value));
      return true;
    case Type::kU64:
      if (const auto v = read_be_u64(value)) out << *v;
      return true;
    case Type::kI64:
      if (const auto v = read_be_u64(value)) out << ordered_u64_to_i64(*v);
      return true;
    case Type::kF64:
      if (const auto v = read_be_u64(value)) out << json_f64_text(ordered_u64_to_f64(*v));
      return true;
    case Type::kBool:
      if (const auto v = read_be_u64(value)) out << (*v != 0 ? "true" : "false");
      return true;
    case Type::kDate:
      if (const auto v = read_be_u64(value)) out << DateTime::from_timestamp_nanos(ordered_u64_to_i64(*v)).fmt();
      return true;
    case Type::kFacet:
      if (is_valid_utf8(value)) out << Facet::text_form(as_chars(value));
      return true;
    case Type::kBytes: {
      out << '[';
      for (size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out << ", ";
        // Without the cast the stream would print the byte as a character.
        out << static_cast<unsigned>(value[i]);
      }
      out << ']';
      return true;
    }
    case Type::kIpAddr:
      if (value.size() == 16) out << ipv6_text(value);
      return true;
    case Type::kJson: {
      const std::optional<Term::JsonValue> json = split_json(value);
      // A path without a nested code cannot be decoded either.
      if (!json || json->value.empty()) return true;
      // The one source of a false result; Term::fmt turns it into a failed stream.
      if (!is_valid_utf8(json->path)) return false;
      // A copy, because the separators are replaced in it and json->path views the term's own
      // bytes.
      std::string path(as_chars(json->path));
      for (char& c : path) {
        if (c == static_cast<char>(kJsonPathSep)) c = '.';
      }
      const Type nested = checked_type(json->value[0]);
      out << "path=" << path << ", type=" << debug_name(nested) << ", ";
      // Each level removes at least the end-of-path byte and the nested code, so the recursion
      // ends even for Json inside Json.
      return write_value(out, nested, json->value.subspan(1));
    }
  }
  return true;
}

}  // namespace

// ---- Term ----

Term::Term(Field field, Type type, size_t value_capacity) : field_(field) {
  // Room for the code and the whole value, so appending up to `value_capacity` bytes does not
  // reallocate.
  bytes_.reserve(1 + value_capacity);
  bytes_.push_back(type_code(type));
}

// The delegated constructor has already written the code, so the value starts at index 1. An empty
// value leaves a term of one byte.
Term::Term(Field field, Type type, std::span<const uint8_t> value_bytes) : Term(field, type, value_bytes.size()) {
  bytes_.insert(bytes_.end(), value_bytes.begin(), value_bytes.end());
}

Term::Term(Field field, Type type, std::string_view value_bytes) : Term(field, type, value_bytes.size()) {
  bytes_.insert(bytes_.end(), value_bytes.begin(), value_bytes.end());
}

void Term::append_u64(uint64_t value) {
  // The most significant byte goes first, so comparing terms byte by byte agrees with comparing
  // the numbers. This is the reverse of read_be_u64.
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
}

Term Term::from_u64(Field field, uint64_t value) {
  Term term(field, Type::kU64, 8);
  term.append_u64(value);
  return term;
}

Term Term::from_i64(Field field, int64_t value) {
  Term term(field, Type::kI64, 8);
  // Plain two's complement would make negative values sort after positive ones as unsigned bytes,
  // hence the mapping; as_i64 undoes it.
  term.append_u64(i64_to_ordered_u64(value));
  return term;
}

Term Term::from_f64(Field field, double value) {
  Term term(field, Type::kF64, 8);
  term.append_u64(f64_to_ordered_u64(value));
  return term;
}

Term Term::from_bool(Field field, bool value) {
  Term term(field, Type::kBool, 8);
  // A boolean takes all eight bytes too, since as_bool decodes it with read_be_u64.
  term.append_u64(value ? 1 : 0);
  return term;
}

Term Term::from_date(Field field, DateTime value) {
  // Integer division truncates toward zero, as the encoding requires.
  const int64_t seconds = value.into_timestamp_nanos() / kNanosPerSecond;
  Term term(field, Type::kDate, 8);
  term.append_u64(i64_to_ordered_u64(seconds * kNanosPerSecond));
  return term;
}

Term Term::from_text(Field field, std::string_view text) { return Term(field, Type::kStr, text); }

Term Term::from_bytes(Field field, std::span<const uint8_t> bytes) { return Term(field, Type::kBytes, bytes); }

Term Term::from_facet(Field field, const Facet& facet) { return Term(field, Type::kFacet, facet.encoded_str()); }

Term Term::from_ip_addr(Field field, const std::array<uint8_t, 16>& address) {
  return Term(field, Type::kIpAddr, std::span<const uint8_t>(address));
}

Type Term::value_type() const {
  // An empty term has no code to read; stopping here avoids an out-of-range access.
  if (bytes_.empty()) panic("index out of bounds: the len is 0 but the index is 0");
  return checked_type(bytes_[0]);
}

std::optional<uint64_t> Term::as_u64() const {
  if (bytes_[0] != type_code(Type::kU64)) return std::nullopt;
  // A matching code is not enough: a value that is not exactly eight bytes also gives nothing.
  return read_be_u64(serialized_value_bytes());
}

std::optional<int64_t> Term::as_i64() const {
  if (bytes_[0] != type_code(Type::kI64)) return std::nullopt;
  const std::optional<uint64_t> v = read_be_u64(serialized_value_bytes());
  if (!v) return std::nullopt;
  return ordered_u64_to_i64(*v);
}

std::optional<double> Term::as_f64() const {
  if (bytes_[0] != type_code(Type::kF64)) return std::nullopt;
  const std::optional<uint64_t> v = read_be_u64(serialized_value_bytes());
  if (!v) return std::nullopt;
  return ordered_u64_to_f64(*v);
}

std::optional<bool> Term::as_bool() const {
  if (bytes_[0] != type_code(Type::kBool)) return std::nullopt;
  const std::optional<uint64_t> v = read_be_u64(serialized_value_bytes());
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<DateTime> Term::as_date() const {
  if (bytes_[0] != type_code(Type::kDate)) return std::nullopt;
  const std::optional<uint64_t> v = read_be_u64(serialized_value_bytes());
  if (!v) return std::nullopt;
  return DateTime::from_timestamp_nanos(ordered_u64_to_i64(*v));
}

std::optional<std::string_view> Term::as_str() const {
  // The constructors store text bytes unchecked, so validity is tested on reading. The returned
  // view points into this term and must not outlive it.
  if (bytes_[0] != type_code(Type::kStr) || !is_valid_utf8(serialized_value_bytes())) return std::nullopt;
  return as_chars(serialized_value_bytes());
}

std::optional<Facet> Term::as_facet() const {
  if (bytes_[0] != type_code(Type::kFacet) || !is_valid_utf8(serialized_value_bytes())) return std::nullopt;
  return Facet::from_encoded(std::string(as_chars(serialized_value_bytes())));
}

std::optional<std::span<const uint8_t>> Term::as_bytes() const {
  if (bytes_[0] != type_code(Type::kBytes)) return std::nullopt;
  // An empty value gives an empty span, which differs from the nothing returned for another type.
  return serialized_value_bytes();
}

std::optional<std::array<uint8_t, 16>> Term::as_ip_addr() const {
  // 17 is the code byte plus the 16 address bytes, the amount copied below.
  if (bytes_[0] != type_code(Type::kIpAddr) || bytes_.size() != 17) return std::nullopt;
  std::array<uint8_t, 16> address;
  std::memcpy(address.data(), bytes_.data() + 1, 16);
  return address;
}

std::optional<Term::JsonValue> Term::as_json() const {
  if (bytes_[0] != type_code(Type::kJson)) return std::nullopt;
  return split_json(serialized_value_bytes());
}

std::ostream& Term::fmt(std::ostream& out) const {
  // Read before anything is written, so a term with no code or an unknown one stops the thread
  // without leaving partial output.
  const Type type = value_type();
  out << "Term(field=" << field_.field_id() << ", type=" << debug_name(type) << ", ";
  // By now the field and type are already in the stream; on failure they stay there without a
  // closing parenthesis.
  if (!write_value(out, type, serialized_value_bytes())) {
    out.setstate(std::ios_base::failbit);
    return out;
  }
  return out << ')';
}

std::string Term::debug_string() const {
  std::ostringstream out;
  // The stream's state is not passed on, so after a failure the caller gets the text written up to
  // that point.
  fmt(out);
  return std::move(out).str();
}

}  // namespace quillon
