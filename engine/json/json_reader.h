// JsonReader: the engine's one JSON reader, a pull reader over UTF-8 text.
//
// The engine's JSON records ("meta.json" with its schema, the file footer,
// ".managed.json", pre-tokenized text) are read leniently and their error
// texts are part of the system: stored files and users see exact messages,
// lines and columns ("missing field `x`", "duplicate field `x`", "invalid
// type: string \"a\", expected u64" ...), which a DOM parser cannot give (it
// keeps one of two duplicate keys silently and knows nothing of records). So
// records read themselves through this pull reader and the helpers at the
// end of the file, which consume input and report in one fixed order: a
// record's members as they come, each checked when read, the record-level
// checks after the last member.
//
// Positions. Lines and columns are 1-based lines and byte counts since the
// last line feed, computed from a byte index: an error
// found while looking at the next byte (a peek) is placed just after that
// byte; an error found after consuming something is placed after what was
// consumed. So "x" fails with "expected value" at line 1 column 1, an empty
// text with "EOF while parsing a value" at line 1 column 0, and a raw line
// feed inside a string at the start (column 0) of the next line.
//
// Errors made by record logic (missing field, unknown variant, ...) start
// without a position; `fix_position` places them at the reader's current
// index, and `read_struct` does so only after it has consumed the closing
// brace when that is the next byte, so the column points past the record.
//
// After an error the reader is left where the error was found; it stays
// memory-safe but reading on gives no meaningful result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/result.h"

namespace quillon {

class Unexpected;

struct JsonError {
  std::string message;
  // 1-based line; 0 while the error has not been placed in the text yet.
  uint64_t line = 0;
  uint64_t column = 0;
  // The text stopped before the value was complete: one of the "EOF while
  // parsing ..." syntax errors, which callers may report apart from a text
  // that is malformed. Never set on errors of
  // record logic, nor on an error relayed without its position.
  bool eof = false;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the message alone while
  // the error has no position.
  std::string to_string() const;
  // Error("{message}", line: {line}, column: {column}), the message in the
  // quoted text form of engine/common/text_forms.h.
  std::string debug_string() const;
  // The same message without its position, for an error found while reading
  // a value set aside earlier: the outer record places it again.
  JsonError without_position() const { return JsonError{message}; }

  // The record-level vocabulary: missing, duplicate and unknown fields,
  // invalid types, values and lengths. All come without a position.
  static JsonError custom(std::string message) { return JsonError{std::move(message)}; }
  // "invalid type: {unexpected}, expected {expected}"
  static JsonError invalid_type(const Unexpected& unexpected, std::string_view expected);
  // "invalid value: {unexpected}, expected {expected}"
  static JsonError invalid_value(const Unexpected& unexpected, std::string_view expected);
  // "invalid length {length}, expected {expected}"
  static JsonError invalid_length(size_t length, std::string_view expected);
  // "missing field `{name}`"
  static JsonError missing_field(std::string_view name);
  // "duplicate field `{name}`"
  static JsonError duplicate_field(std::string_view name);
  // "unknown variant `{text}`, expected ..." with `a`, `a` or `b`, or
  // one of `a`, `b`, `c`; "there are no variants" for an empty list.
  static JsonError unknown_variant(std::string_view text, std::span<const std::string_view> names);
};

template <class T>
using JsonResult = Result<T, JsonError>;

// A number as the reader meets it: a non-negative integer that fits u64, a
// negative integer that fits i64, or any other number (fraction, exponent,
// "-0", or an integer too large for both).
using JsonNumber = std::variant<uint64_t, int64_t, double>;

// The description of an unexpected value inside invalid-type and
// invalid-value messages.
class Unexpected {
 public:
  static Unexpected null() { return Unexpected("null"); }
  static Unexpected boolean(bool value) {
    return Unexpected(value ? "boolean `true`" : "boolean `false`");
  }
  static Unexpected unsigned_integer(uint64_t value);
  static Unexpected signed_integer(int64_t value);
  static Unexpected floating(double value);
  static Unexpected number(const JsonNumber& value);
  static Unexpected string(std::string_view value);
  static Unexpected sequence() { return Unexpected("sequence"); }
  static Unexpected map() { return Unexpected("map"); }
  static Unexpected other(std::string_view text) { return Unexpected(std::string(text)); }

  const std::string& text() const { return text_; }

 private:
  explicit Unexpected(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd };

struct JsonPosition {
  uint64_t line;
  uint64_t column;
  bool operator==(const JsonPosition&) const = default;
};

class JsonReader {
 public:
  // Open arrays and objects allowed at once, counting the one being opened;
  // the next one fails with "recursion limit exceeded".
  static constexpr size_t kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value (white space skipped); kEnd at the end of the
  // text. A byte that starts no value fails with "expected value".
  JsonResult<JsonKind> peek();
  // The same, but the end of the text fails with "EOF while parsing a value".
  JsonResult<JsonKind> peek_value();

  // Typed reads. A value of another kind is consumed (unless it is an array
  // or object) and fails with "invalid type: {value}, expected {expected}".
  JsonResult<void> read_null(std::string_view expected = "unit");
  // Reads a null if one comes next (an absent optional); false otherwise.
  JsonResult<bool> consume_null();
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<JsonNumber> read_number(std::string_view expected = "a number");
  // Integers out of range fail with "invalid value: integer `{n}`, expected
  // u32" (or u64, i64); fractions with "invalid type: floating point ...".
  JsonResult<uint64_t> read_u64();
  JsonResult<uint32_t> read_u32();
  JsonResult<int64_t> read_i64();
  JsonResult<double> read_f64();
  // All JSON escapes, surrogate pairs included; the result is valid UTF-8.
  JsonResult<std::string> read_string(std::string_view expected = "a string");

  // Objects: begin_object, then next_key until it gives nothing (at '}'),
  // reading each member's value (or skip_value) in between, then end().
  JsonResult<void> begin_object(std::string_view expected = "a map");
  JsonResult<std::optional<std::string>> next_key();
  // Arrays: begin_array, then has_next_element / a value until false, end().
  JsonResult<void> begin_array(std::string_view expected = "a sequence");
  JsonResult<bool> has_next_element();
  // Consumes the closing bracket of the innermost open array or object.
  JsonResult<void> end();

  // Skips one value of any kind, checking its syntax only (numbers are not
  // converted, strings not decoded): how an unknown member is passed over. Returns
  // the value's text.
  JsonResult<std::string_view> skip_value();
  // Reads one value of any kind in full (strings decoded, numbers converted,
  // depth limited) and returns its text, to be read again later with a
  // reader of its own.
  JsonResult<std::string_view> capture_value();

  // Only white space may follow; else "trailing characters".
  JsonResult<void> end_of_input();

  // Consumes a scalar value and describes it for an error message; arrays
  // and objects stay unread and are described as "sequence" and "map".
  JsonResult<Unexpected> read_unexpected();
  // read_unexpected, then the invalid-type error for that value, placed
  // after it (or the syntax error met while reading it).
  JsonError invalid_type_here(std::string_view expected);
  // `error` placed at the current index unless it already has a position.
  JsonError fix_position(JsonError error) const;
  JsonError error_here(std::string message) const { return fix_position(JsonError{std::move(message)}); }

  JsonPosition position() const { return position_of(index_); }
  // Arrays and objects open right now.
  size_t depth() const { return frames_.size(); }
  // Bytes consumed so far.
  size_t offset() const { return index_; }

 private:
  struct Frame {
    bool is_object;
    bool first = true;
  };

  int peek_byte() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  // Skips white space and returns the next byte, -1 at the end.
  int skip_whitespace();
  // Consumes the ':' owed after a key returned by next_key.
  JsonResult<void> settle_colon();
  // Skips white space (and an owed colon) before a value; fails at the end.
  JsonResult<int> peek_value_byte();

  JsonPosition position_of(size_t index) const;
  JsonError error_at(size_t index, std::string message) const;
  // Placed after what has been consumed.
  JsonError error(std::string message) const { return error_at(index_, std::move(message)); }
  // Placed after the byte being looked at.
  JsonError peek_error(std::string message) const {
    return error_at(index_ < text_.size() ? index_ + 1 : index_, std::move(message));
  }

  JsonResult<void> parse_ident(std::string_view rest);
  // After an optional '-' has been consumed.
  JsonResult<JsonNumber> parse_number(bool positive);
  JsonResult<void> ignore_number();
  // After the opening quote.
  JsonResult<std::string> parse_string_body();
  JsonResult<void> parse_escape(std::string& out);
  JsonResult<uint16_t> decode_hex_escape();
  JsonResult<void> ignore_string_body();
  JsonResult<void> open(bool is_object);

  std::string_view text_;
  size_t index_ = 0;
  bool colon_owed_ = false;
  std::vector<Frame> frames_;
};

// ---- Helpers for records ----

struct JsonField {
  std::string_view name;
  bool required;
};

// Reads a record named `expected` (e.g. "struct DeleteMeta") written either
// as an object (members by name in any order, unknown members skipped, a
// repeated member fails with "duplicate field", an absent required one with
// "missing field" naming the first in declared order) or as a positional
// array (elements in declared order; an absent trailing element counts as an
// absent member, an absent required one fails with "invalid length {n},
// expected {expected} with {N} elements", surplus elements with "trailing
// characters"). Anything else fails with the invalid-type error naming
// `expected`.
//
// `read_field(i)` reads the value of fields[i] from the reader; `finish`, if
// given, runs after the last member, before the closing bracket, for checks
// that need the whole record. Errors without a position from either are
// placed as every error of record logic is: after the closing
// bracket when it comes next (white space skipped), else where reading
// stopped. A value that fails its own conversion right after being read (a
// string that is no UUID, say) is reported just after that value: place
// such an error with reader.fix_position before returning it.
JsonResult<void> read_struct(JsonReader& reader, std::string_view expected,
                             std::span<const JsonField> fields,
                             const std::function<JsonResult<void>(size_t)>& read_field,
                             const std::function<JsonResult<void>()>& finish = nullptr);

// Reads an array, calling `read_element` for each element in order; any other
// value fails with the invalid-type error naming `expected`.
JsonResult<void> read_sequence(JsonReader& reader, const std::function<JsonResult<void>()>& read_element,
                               std::string_view expected = "a sequence");

// Reads an enum whose variants carry nothing, returning the index in `names`:
// a string naming the variant, or an object with that name as its single key
// and null or {} as its value. The value is read in full before it is judged,
// and the judgement errors come without a position (the enclosing record
// places them): "unknown variant ...", "invalid value: map, expected map with
// a single key", "invalid type: ..., expected string or map", and for another
// member value "invalid type: ..., expected unit".
JsonResult<size_t> read_unit_variant(JsonReader& reader, std::span<const std::string_view> names);

}  // namespace quillon
