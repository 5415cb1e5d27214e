/*
 * A pull parser over a JSON text: the caller asks for the next value, key or element, and the
 * reader moves one index forward without building a tree. Open containers sit on a stack of
 * frames, and a flag records that a key was read whose colon is still due; the next read of a
 * value settles it. Bad input comes back as an error with a line and column, while misuse, such as
 * asking for a key outside an object, panics. A whole value can be passed over by a lenient scan
 * or by the stricter typed reads. The struct and sequence helpers build on those reads and place
 * errors that arrive without a position.
 */
#include "engine/json/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "engine/json/json_writer.h"

namespace quillon {

namespace {

// error_at recognizes the four EOF texts by comparison and marks such errors as an early end of
// input, so a message reporting one has to be one of these.
constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kEofObject[] = "EOF while parsing an object";
constexpr char kEofList[] = "EOF while parsing a list";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kExpectedValue[] = "expected value";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kTrailingComma[] = "trailing comma";
constexpr char kTrailingCharacters[] = "trailing characters";
constexpr char kControlCharacter[] = "control character (\\u0000-\\u001F) found while parsing a string";

// Takes an int so that the -1 for the end of the text can be passed in; it is no digit, which ends
// the digit loops without a separate bounds check.
bool is_digit(int b) { return b >= '0' && b <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- JsonError and Unexpected ----

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Unlike to_string, this prints line and column even when no position is set.
std::string JsonError::debug_string() const {
  return "Error(" + quote_text(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

// This and the factories after it build only the text, as they have no reader to take a position
// from; fix_position adds it later.
JsonError JsonError::invalid_type(const Unexpected& unexpected, std::string_view expected) {
  return custom("invalid type: " + unexpected.text() + ", expected " + std::string(expected));
}

JsonError JsonError::invalid_value(const Unexpected& unexpected, std::string_view expected) {
  return custom("invalid value: " + unexpected.text() + ", expected " + std::string(expected));
}

JsonError JsonError::invalid_length(size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

JsonError JsonError::missing_field(std::string_view name) {
  return custom("missing field `" + std::string(name) + "`");
}

JsonError JsonError::duplicate_field(std::string_view name) {
  return custom("duplicate field `" + std::string(name) + "`");
}

// The wording depends on the number of names: "expected `a`", "expected `a` or `b`", and from
// three on "expected one of `a`, `b`, `c`".
JsonError JsonError::unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string msg = "unknown variant `" + std::string(text) + "`, ";
  if (names.empty()) return custom(msg + "there are no variants");
  msg += "expected ";
  if (names.size() == 1) return custom(msg + "`" + std::string(names[0]) + "`");
  if (names.size() == 2) {
    return custom(msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`");
  }
  msg += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return custom(std::move(msg));
}

Unexpected Unexpected::unsigned_integer(uint64_t value) {
  return Unexpected("integer `" + std::to_string(value) + "`");
}

Unexpected Unexpected::signed_integer(int64_t value) {
  return Unexpected("integer `" + std::to_string(value) + "`");
}

// Uses the writer's number format, so an error shows a double the way the writer would put it in a
// text.
Unexpected Unexpected::floating(double value) {
  return Unexpected("floating point `" + json_f64_text(value) + "`");
}

Unexpected Unexpected::number(const JsonNumber& value) {
  if (const auto* u = std::get_if<uint64_t>(&value)) return unsigned_integer(*u);
  if (const auto* i = std::get_if<int64_t>(&value)) return signed_integer(*i);
  return floating(std::get<double>(value));
}

Unexpected Unexpected::string(std::string_view value) { return Unexpected("string " + quote_text(value)); }

// ---- Positions and low-level scanning ----

JsonPosition JsonReader::position_of(size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const size_t last_newline = before.rfind('\n');
  const size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = std::count(before.begin(), before.begin() + static_cast<ptrdiff_t>(start_of_line), '\n');
  return JsonPosition{1 + static_cast<uint64_t>(lines), index - start_of_line};
}

JsonError JsonReader::error_at(size_t index, std::string message) const {
  const JsonPosition pos = position_of(index);
  // Has to be computed before the return statement moves the message away.
  const bool eof = message == kEofValue || message == kEofObject || message == kEofList || message == kEofString;
  return JsonError{std::move(message), pos.line, pos.column, eof};
}

JsonError JsonReader::fix_position(JsonError error) const {
  // A position that is already set wins, so nested helpers can each call this and the place found
  // first survives.
  if (error.has_position()) return error;
  const JsonPosition pos = position();
  error.line = pos.line;
  error.column = pos.column;
  return error;
}

// Passes the four whitespace characters of JSON and returns the next byte without consuming it, or
// a negative number at the end of the text.
int JsonReader::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek_byte();
}

// next_key stops after the key, and the colon is read here by whichever call comes for the value.
// Every read of a value must therefore pass through this first.
JsonResult<void> JsonReader::settle_colon() {
  if (!colon_owed_) return {};
  // Cleared before the colon is looked for, so a missing one is reported once and not asked for
  // again by a later call.
  colon_owed_ = false;
  const int b = skip_whitespace();
  if (b == ':') {
    ++index_;
    return {};
  }
  if (b < 0) return peek_error(kEofObject);
  return peek_error("expected `:`");
}

// The common start of the typed reads: settles the colon, skips whitespace and returns the first
// byte of the value, still unread.
JsonResult<int> JsonReader::peek_value_byte() {
  QUILLON_TRY(settle_colon());
  const int b = skip_whitespace();
  if (b < 0) return peek_error(kEofValue);
  return b;
}

// Judges by the first byte alone: `nul` is announced as kNull and fails only when it is read. The
// end of the text is a kind here, not an error; peek_value is the variant that refuses it.
JsonResult<JsonKind> JsonReader::peek() {
  QUILLON_TRY(settle_colon());
  const int b = skip_whitespace();
  switch (b) {
    case -1: return JsonKind::kEnd;
    case 'n': return JsonKind::kNull;
    case 't':
    case 'f': return JsonKind::kBool;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    default:
      if (b == '-' || is_digit(b)) return JsonKind::kNumber;
      return peek_error(kExpectedValue);
  }
}

JsonResult<JsonKind> JsonReader::peek_value() {
  QUILLON_TRY_ASSIGN(const JsonKind kind, peek());
  if (kind == JsonKind::kEnd) return peek_error(kEofValue);
  return kind;
}

// The caller has consumed the first letter, so `rest` is "ull" for null. A wrong byte is consumed
// before the comparison, which puts the error after it. What follows the word is not looked at; in
// `nullx` the x is left for the next read.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return error(kEofValue);
    if (text_[index_++] != expected) return error("expected ident");
  }
  return {};
}

// ---- Numbers ----

JsonResult<JsonNumber> JsonReader::parse_number(bool positive) {
  // Starts at the first digit, since callers consume a minus sign and pass positive = false. An
  // empty rest therefore means a text that ends in a lone `-`.
  if (index_ >= text_.size()) return error(kEofValue);
  const size_t start = index_;
  const char first = text_[index_++];
  uint64_t significand = 0;
  bool nonzero = false;
  bool is_float = false;
  if (first == '0') {
    // Nothing may follow a leading zero but a point or an exponent, so 01 is refused.
    if (is_digit(peek_byte())) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    nonzero = true;
    while (is_digit(peek_byte())) {
      const auto digit = static_cast<uint64_t>(text_[index_] - '0');
      // The test for significand * 10 + digit > max, rearranged so that it cannot overflow itself.
      // After 1844674407370955161 a 5 still fits and gives 2^64 - 1; a 6 makes the limit one
      // smaller and turns the number into a float.
      if (!is_float && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        // Too long for u64: the integer is read on as a float (so 2^64 reads as
        // 18446744073709551616.0 rather than failing).
        is_float = true;
      }
      if (!is_float) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return error(kInvalidNumber);
  }
  const size_t int_digits = index_ - start;
  // Zeros directly after the point, 2 for 0.001. Together with int_digits they give the size of a
  // number that does not fit a double.
  size_t fraction_leading_zeros = 0;

  if (peek_byte() == '.') {
    ++index_;
    const size_t fraction_start = index_;
    bool leading = true;
    while (is_digit(peek_byte())) {
      if (text_[index_] != '0') {
        nonzero = true;
        leading = false;
      } else if (leading) {
        ++fraction_leading_zeros;
      }
      ++index_;
    }
    if (index_ == fraction_start) {
      // A text that stops right after the point, as in `1.`, counts as cut short; any other
      // character there makes the number invalid.
      return index_ < text_.size() ? peek_error(kInvalidNumber) : peek_error(kEofValue);
    }
    is_float = true;
  }

  int64_t exponent = 0;
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++index_;
    bool positive_exp = true;
    if (peek_byte() == '+' || peek_byte() == '-') positive_exp = text_[index_++] == '+';
    if (index_ >= text_.size()) return error(kEofValue);
    const char c = text_[index_++];
    if (!is_digit(c)) return error(kInvalidNumber);
    exponent = c - '0';
    while (is_digit(peek_byte())) {
      const int digit = text_[index_++] - '0';
      // The same rearranged test against the i32 maximum, so the exponent cannot overflow:
      // 2147483647 is accepted, 2147483648 is not. Past the limit 1e2147483648 fails, while
      // 0e2147483648 and 1e-2147483648 read as zero.
      if (exponent > (std::numeric_limits<int32_t>::max() - digit) / 10) {
        // An exponent beyond i32: infinity is refused, anything else is zero.
        if (nonzero && positive_exp) return error("number out of range");
        while (is_digit(peek_byte())) ++index_;
        return JsonNumber(positive ? 0.0 : -0.0);
      }
      exponent = exponent * 10 + digit;
    }
    if (!positive_exp) exponent = -exponent;
    is_float = true;
  }

  if (!is_float) {
    if (positive) return JsonNumber(significand);
    // Integers have no minus zero, so -0 becomes the double -0.0 and keeps its sign.
    if (significand == 0) return JsonNumber(-0.0);
    // 2^63 is included because it is the magnitude of the smallest int64_t. The subtraction is
    // unsigned and wraps (5 becomes 2^64 - 5, which converts to -5); casting first and negating
    // afterwards would overflow for 2^63.
    if (significand <= (uint64_t{1} << 63)) return JsonNumber(static_cast<int64_t>(0 - significand));
    // From -9223372036854775809 downwards the number no longer fits int64_t and becomes a rounded
    // double.
    return JsonNumber(-static_cast<double>(significand));
  }

  // The digits as written, converted with correct rounding.
  const std::string_view digits = text_.substr(start, index_ - start);
  // The digits exclude the minus sign. It is applied in the return statement, so a value that
  // rounds to zero still comes back as -0.0 when negative.
  double value = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the first significant digit tells overflow from
    // underflow; the two lie hundreds of orders apart.
    const int64_t magnitude =
        (first != '0' ? static_cast<int64_t>(int_digits) : -static_cast<int64_t>(fraction_leading_zeros)) +
        exponent;
    // from_chars reports overflow and underflow with the same code. 1e400 has magnitude 1 + 400 =
    // 401 and is refused; 0.001e-400 has -2 - 400 = -402 and becomes zero.
    if (nonzero && magnitude > 0) return error("number out of range");
    value = 0;
  } else if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return error(kInvalidNumber);  // unreachable: the syntax was checked above
  }
  return JsonNumber(positive ? value : -value);
}

// Checks the same grammar as parse_number without computing a value, so 1e400 passes here although
// parse_number refuses it. A number cut short by the end of the text is reported as invalid, not
// as an early end.
JsonResult<void> JsonReader::ignore_number() {
  if (index_ >= text_.size()) return error(kInvalidNumber);
  const char first = text_[index_++];
  if (first == '0') {
    if (is_digit(peek_byte())) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_byte())) ++index_;
  } else {
    return error(kInvalidNumber);
  }
  if (peek_byte() == '.') {
    ++index_;
    const size_t fraction_start = index_;
    while (is_digit(peek_byte())) ++index_;
    if (index_ == fraction_start) return peek_error(kInvalidNumber);
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++index_;
    if (peek_byte() == '+' || peek_byte() == '-') ++index_;
    if (index_ >= text_.size()) return error(kInvalidNumber);
    if (!is_digit(text_[index_++])) return error(kInvalidNumber);
    while (is_digit(peek_byte())) ++index_;
  }
  return {};
}

// ---- Strings ----

JsonResult<uint16_t> JsonReader::decode_hex_escape() {
  // Compares what is left instead of adding to index_, and moves to the end of the text first so
  // that the error is placed there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error(kEofString);
  }
  uint16_t n = 0;
  bool valid = true;
  // Reads all four characters before judging them, so the error lies after the fourth one
  // whichever was wrong. The digits shift in from the left: 00e9 gives 0xE9.
  for (size_t k = 0; k < 4; ++k) {
    const int v = hex_value(text_[index_ + k]);
    if (v < 0) valid = false;
    // For a bad digit v is -1 and the mask adds 0xF; the result is meaningless then, and `valid`
    // keeps it from being returned.
    n = static_cast<uint16_t>((n << 4) | (v & 0xF));
  }
  index_ += 4;
  if (!valid) return error("invalid escape");
  return n;
}

// Entered after the backslash; appends the decoded character to `out`.
JsonResult<void> JsonReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return error(kEofString);
  const char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return error("invalid escape");
  }
  QUILLON_TRY_ASSIGN(const uint16_t n1, decode_hex_escape());
  // A trailing surrogate first is reported under the leading one's message:
  // the stored error texts were made that way.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
  // Outside D800 to DFFF one escape is a whole code point. What gets past this test is a leading
  // surrogate, which needs a second escape directly after it.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  for (const char expected : std::string_view("\\u")) {
    if (index_ >= text_.size()) return error(kEofString);
    if (text_[index_++] != expected) return error("unexpected end of hex escape");
  }
  QUILLON_TRY_ASSIGN(const uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  append_utf8(out, ((static_cast<uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Entered after the opening quote and left after the closing one. Plain stretches are copied in
// one append each; `start` marks the first byte not yet copied.
JsonResult<std::string> JsonReader::parse_string_body() {
  std::string out;
  size_t start = index_;
  while (true) {
    while (index_ < text_.size()) {
      // The cast matters where char is signed: without it the bytes of non-ASCII characters would
      // be negative, fall below 0x20 and pass for control characters.
      const auto b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return error(kEofString);
    const char c = text_[index_];
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (c == '"') break;
    if (c != '\\') return error(kControlCharacter);
    QUILLON_TRY(parse_escape(out));
    // parse_escape has already written its character, so the next stretch begins after the escape.
    start = index_;
  }
  // Escapes only ever produce valid UTF-8; the raw bytes are checked here.
  if (!is_valid_utf8(out)) return error("invalid unicode code point");
  return out;
}

// Unlike parse_string_body this neither decodes nor validates, and reports a
// control character at its own position rather than after it, which is
// where the stored error texts place it.
JsonResult<void> JsonReader::ignore_string_body() {
  while (true) {
    while (index_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return error(kEofString);
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return error(kControlCharacter);
    ++index_;
    if (index_ >= text_.size()) return error(kEofString);
    switch (text_[index_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      // Asks for four hex digits and nothing more. A surrogate without its partner passes here,
      // while parse_escape refuses it.
      case 'u': QUILLON_TRY(decode_hex_escape()); break;
      default: return error("invalid escape");
    }
  }
}

// ---- Typed reads ----

JsonResult<Unexpected> JsonReader::read_unexpected() {
  // Describes the value that stands here for an error message. Scalars are read in full, which
  // gives the message their content; an array or object is named by its kind and stays unread.
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  switch (b) {
    case 'n':
      ++index_;
      QUILLON_TRY(parse_ident("ull"));
      return Unexpected::null();
    case 't':
    case 'f':
      ++index_;
      QUILLON_TRY(parse_ident(b == 't' ? "rue" : "alse"));
      return Unexpected::boolean(b == 't');
    case '"': {
      ++index_;
      QUILLON_TRY_ASSIGN(const std::string s, parse_string_body());
      return Unexpected::string(s);
    }
    case '[': return Unexpected::sequence();
    case '{': return Unexpected::map();
    default: {
      if (b != '-' && !is_digit(b)) return peek_error(kExpectedValue);
      if (b == '-') ++index_;
      QUILLON_TRY_ASSIGN(const JsonNumber n, parse_number(b != '-'));
      return Unexpected::number(n);
    }
  }
}

// Builds the error for a value of the wrong kind. If that value is itself malformed, its syntax
// error is returned instead, as there is then no value to describe.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  auto unexpected = read_unexpected();
  if (!unexpected.ok()) return std::move(unexpected).error();
  return fix_position(JsonError::invalid_type(*unexpected, expected));
}

JsonResult<void> JsonReader::read_null(std::string_view expected) {
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  if (b != 'n') return invalid_type_here(expected);
  ++index_;
  return parse_ident("ull");
}

// For values that may be null: true means the null was consumed, false leaves the value in place
// for the next typed read. The colon is settled either way, and only once.
JsonResult<bool> JsonReader::consume_null() {
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  if (b != 'n') return false;
  ++index_;
  QUILLON_TRY(parse_ident("ull"));
  return true;
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  if (b != 't' && b != 'f') return invalid_type_here(expected);
  ++index_;
  QUILLON_TRY(parse_ident(b == 't' ? "rue" : "alse"));
  return b == 't';
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  // The sign is taken off here and passed on as a flag, because parse_number expects to start at a
  // digit.
  if (b == '-') {
    ++index_;
    return parse_number(false);
  }
  if (is_digit(b)) return parse_number(true);
  return invalid_type_here(expected);
}

// A negative integer has the right type but an invalid value; a double has the wrong type. To the
// reader 1.0, -0 and 2^64 are doubles, so all three end in the type error.
JsonResult<uint64_t> JsonReader::read_u64() {
  QUILLON_TRY_ASSIGN(const JsonNumber n, read_number("u64"));
  if (const auto* u = std::get_if<uint64_t>(&n)) return *u;
  if (const auto* i = std::get_if<int64_t>(&n)) {
    return fix_position(JsonError::invalid_value(Unexpected::signed_integer(*i), "u64"));
  }
  return fix_position(JsonError::invalid_type(Unexpected::number(n), "u64"));
}

JsonResult<uint32_t> JsonReader::read_u32() {
  QUILLON_TRY_ASSIGN(const JsonNumber n, read_number("u32"));
  if (const auto* u = std::get_if<uint64_t>(&n)) {
    // 4294967295 is the largest number accepted; 4294967296 is an invalid value, not an invalid
    // type.
    if (*u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(*u);
    return fix_position(JsonError::invalid_value(Unexpected::unsigned_integer(*u), "u32"));
  }
  if (const auto* i = std::get_if<int64_t>(&n)) {
    return fix_position(JsonError::invalid_value(Unexpected::signed_integer(*i), "u32"));
  }
  return fix_position(JsonError::invalid_type(Unexpected::number(n), "u32"));
}

JsonResult<int64_t> JsonReader::read_i64() {
  QUILLON_TRY_ASSIGN(const JsonNumber n, read_number("i64"));
  // Integers without a minus sign arrive as uint64_t however small they are, so 5 takes this
  // branch and needs the range check; only negative ones come as int64_t.
  if (const auto* u = std::get_if<uint64_t>(&n)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
    return fix_position(JsonError::invalid_value(Unexpected::unsigned_integer(*u), "i64"));
  }
  if (const auto* i = std::get_if<int64_t>(&n)) return *i;
  return fix_position(JsonError::invalid_type(Unexpected::number(n), "i64"));
}

// Takes every number form. Integers beyond 2^53 may be rounded to the nearest double.
JsonResult<double> JsonReader::read_f64() {
  QUILLON_TRY_ASSIGN(const JsonNumber n, read_number("f64"));
  if (const auto* u = std::get_if<uint64_t>(&n)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<int64_t>(&n)) return static_cast<double>(*i);
  return std::get<double>(n);
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  if (b != '"') return invalid_type_here(expected);
  ++index_;
  return parse_string_body();
}

// ---- Arrays and objects ----

JsonResult<void> JsonReader::open(bool is_object) {
  // Checked before the bracket is consumed or a frame pushed, so no more than kMaxDepth containers
  // are ever open. Callers that recurse once per container rely on this bound.
  if (frames_.size() >= kMaxDepth) return peek_error("recursion limit exceeded");
  ++index_;
  frames_.push_back(Frame{is_object});
  return {};
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  if (b != '{') return invalid_type_here(expected);
  return open(true);
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  QUILLON_TRY_ASSIGN(const int b, peek_value_byte());
  if (b != '[') return invalid_type_here(expected);
  return open(false);
}

// Returns the next key with its colon still due, or an empty optional at the closing brace, which
// is left for end() to consume.
JsonResult<std::optional<std::string>> JsonReader::next_key() {
  // Both panics concern the order of calls, which no input can bring about by itself. After a key
  // its value must be read or skipped before the next key is asked for.
  if (frames_.empty() || !frames_.back().is_object) panic("JsonReader: next_key outside an object");
  if (colon_owed_) panic("JsonReader: next_key before the previous member's value was read");
  Frame& top = frames_.back();
  int b = skip_whitespace();
  if (b < 0) return peek_error(kEofObject);
  if (b == '}') return std::optional<std::string>();
  // Before the first member a comma is neither needed nor accepted, so `{,` fails for want of a
  // key. Later members have to bring their comma.
  if (top.first) {
    top.first = false;
    if (b != '"') return peek_error("key must be a string");
  } else if (b == ',') {
    ++index_;
    b = skip_whitespace();
    if (b == '}') return peek_error(kTrailingComma);
    if (b < 0) return peek_error(kEofValue);
    if (b != '"') return peek_error("key must be a string");
  } else {
    return peek_error("expected `,` or `}`");
  }
  ++index_;
  QUILLON_TRY_ASSIGN(std::string key, parse_string_body());
  // Set only once the key has been read in full; a failed key leaves no colon due.
  colon_owed_ = true;
  return std::optional<std::string>(std::move(key));
}

// Consumes the comma before an element, so it must be called exactly once per element, with the
// element read in between. The closing bracket stays unread for end(), and asking again there
// gives false again.
JsonResult<bool> JsonReader::has_next_element() {
  if (frames_.empty() || frames_.back().is_object) panic("JsonReader: has_next_element outside an array");
  Frame& top = frames_.back();
  int b = skip_whitespace();
  if (b < 0) return peek_error(kEofList);
  if (b == ']') return false;
  if (top.first) {
    top.first = false;
    return true;
  }
  if (b != ',') return peek_error("expected `,` or `]`");
  ++index_;
  b = skip_whitespace();
  if (b == ']') return peek_error(kTrailingComma);
  if (b < 0) return peek_error(kEofValue);
  return true;
}

// Closes the innermost container. Unread elements are not skipped: with `[1,2]` and only the 1
// read, the comma followed by another value gives "trailing characters".
JsonResult<void> JsonReader::end() {
  if (frames_.empty()) panic("JsonReader: end without an open array or object");
  const bool is_object = frames_.back().is_object;
  // Popped before the bracket is checked, so the frame is gone even when this fails.
  frames_.pop_back();
  // A member abandoned after its key may still owe a colon, which must not be demanded from what
  // follows the container.
  colon_owed_ = false;
  int b = skip_whitespace();
  if (is_object) {
    if (b == '}') {
      ++index_;
      return {};
    }
    if (b == ',') return peek_error(kTrailingComma);
    if (b < 0) return peek_error(kEofObject);
    return peek_error(kTrailingCharacters);
  }
  if (b == ']') {
    ++index_;
    return {};
  }
  if (b == ',') {
    ++index_;
    b = skip_whitespace();
    return peek_error(b == ']' ? kTrailingComma : kTrailingCharacters);
  }
  if (b < 0) return peek_error(kEofList);
  return peek_error(kTrailingCharacters);
}

// ---- Whole values ----

JsonResult<std::string_view> JsonReader::skip_value() {
  // Settled before `start` is taken, so the returned view begins at the value itself and not at
  // the colon or the whitespace before it.
  QUILLON_TRY(settle_colon());
  skip_whitespace();
  const size_t start = index_;
  // Open containers, innermost last; no recursion, so no depth limit.
  std::vector<char> stack;
  while (true) {
    // Each turn of the outer loop passes one scalar or one opening bracket; the part below then
    // closes containers and moves to the start of the next value.
    int b = skip_whitespace();
    if (b < 0) return peek_error(kEofValue);
    bool opened = false;
    switch (b) {
      case 'n': ++index_; QUILLON_TRY(parse_ident("ull")); break;
      case 't': ++index_; QUILLON_TRY(parse_ident("rue")); break;
      case 'f': ++index_; QUILLON_TRY(parse_ident("alse")); break;
      case '"': ++index_; QUILLON_TRY(ignore_string_body()); break;
      case '[':
      case '{':
        stack.push_back(static_cast<char>(b));
        ++index_;
        opened = true;
        break;
      default:
        if (b == '-') {
          ++index_;
        } else if (!is_digit(b)) {
          return peek_error(kExpectedValue);
        }
        QUILLON_TRY(ignore_number());
    }
    if (stack.empty()) break;
    // After a value (or an opening bracket): close what can be closed, then
    // find where the next value starts.
    bool accept_comma = !opened;
    while (true) {
      b = skip_whitespace();
      const char frame = stack.back();
      // A comma directly after an opening bracket is not taken here. It falls through to the
      // break, and the next step refuses it as a missing value or key. In `[1,]` the comma is
      // taken, and the bracket after it fails as a missing value.
      if (b == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((b == ']' && frame == '[') || (b == '}' && frame == '{')) {
        ++index_;
        stack.pop_back();
        if (stack.empty()) return text_.substr(start, index_ - start);
        // A container that has just closed is a finished value of its parent, so a comma may
        // follow: in `[[1],2]` the inner bracket is popped here, and the comma is taken on the
        // next turn.
        accept_comma = true;
        continue;
      }
      if (b < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
      if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Key and colon are passed here, so the outer loop finds a value next in objects just as in
    // arrays.
    if (stack.back() == '{') {
      b = skip_whitespace();
      if (b < 0) return peek_error(kEofObject);
      if (b != '"') return peek_error("key must be a string");
      ++index_;
      QUILLON_TRY(ignore_string_body());
      b = skip_whitespace();
      if (b < 0) return peek_error(kEofObject);
      if (b != ':') return peek_error("expected `:`");
      ++index_;
    }
  }
  return text_.substr(start, index_ - start);
}

// Covers the same stretch as skip_value but goes through the typed reads and drops their results.
// Escapes, UTF-8, number range and nesting depth are therefore checked too, and broken input gives
// the same errors as real reading.
JsonResult<std::string_view> JsonReader::capture_value() {
  QUILLON_TRY(settle_colon());
  skip_whitespace();
  const size_t start = index_;
  // Frames below this count belong to the caller. The value is complete once the stack is back at
  // this size, which for a scalar is at once.
  const size_t base = frames_.size();
  bool need_value = true;
  while (true) {
    if (need_value) {
      QUILLON_TRY_ASSIGN(const JsonKind kind, peek_value());
      switch (kind) {
        case JsonKind::kNull: QUILLON_TRY(read_null()); break;
        case JsonKind::kBool: QUILLON_TRY(read_bool()); break;
        case JsonKind::kNumber: QUILLON_TRY(read_number()); break;
        case JsonKind::kString: QUILLON_TRY(read_string()); break;
        case JsonKind::kArray: QUILLON_TRY(begin_array()); break;
        case JsonKind::kObject: QUILLON_TRY(begin_object()); break;
        case JsonKind::kEnd: break;  // refused by peek_value
      }
    }
    if (frames_.size() == base) break;
    if (frames_.back().is_object) {
      QUILLON_TRY_ASSIGN(const std::optional<std::string> key, next_key());
      need_value = key.has_value();
    } else {
      QUILLON_TRY_ASSIGN(need_value, has_next_element());
    }
    // After a close need_value stays false, so the next turn reads nothing and asks the parent for
    // its next member. For `[1]`: open, read 1, no more elements, close, and the next turn finds
    // the stack at `base` and stops.
    if (!need_value) QUILLON_TRY(end());
  }
  return text_.substr(start, index_ - start);
}

// To be called after the outermost value: only whitespace may be left.
JsonResult<void> JsonReader::end_of_input() {
  if (skip_whitespace() >= 0) return peek_error(kTrailingCharacters);
  return {};
}

// ---- Record helpers ----

namespace {

// Completes the length error of read_struct, as in "struct Record with 6 elements".
std::string with_elements(std::string_view expected, size_t count) {
  return std::string(expected) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

}  // namespace

// Reads a record from an object by field name or from an array by position, calling read_field
// with the field's index in `fields`. read_field must consume exactly one value. An optional
// `finish` runs once all fields are in.
JsonResult<void> read_struct(JsonReader& reader, std::string_view expected, std::span<const JsonField> fields,
                             const std::function<JsonResult<void>(size_t)>& read_field,
                             const std::function<JsonResult<void>()>& finish) {
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  if (kind != JsonKind::kObject && kind != JsonKind::kArray) return reader.invalid_type_here(expected);
  const bool is_object = kind == JsonKind::kObject;
  if (is_object) {
    QUILLON_TRY(reader.begin_object());
  } else {
    QUILLON_TRY(reader.begin_array());
  }
  // Taken after opening, so this is the level at which the record's own members are read; the
  // error path compares against it.
  const size_t depth = reader.depth();
  std::vector<bool> seen(fields.size(), false);
  // A lambda, so that the early returns of the macros leave only the body and the closing step
  // below still runs.
  auto body = [&]() -> JsonResult<void> {
    if (is_object) {
      while (true) {
        QUILLON_TRY_ASSIGN(const std::optional<std::string> key, reader.next_key());
        if (!key) break;
        size_t i = 0;
        while (i < fields.size() && fields[i].name != *key) ++i;
        // Unknown keys are passed over together with their value, and they may repeat; the
        // duplicate check concerns known fields only.
        if (i == fields.size()) {
          QUILLON_TRY(reader.skip_value());
          continue;
        }
        if (seen[i]) return JsonError::duplicate_field(fields[i].name);
        seen[i] = true;
        QUILLON_TRY(read_field(i));
      }
      // Runs after the last key, as members may come in whatever order. Of several missing fields
      // the first in table order is reported.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return JsonError::missing_field(fields[i].name);
      }
    } else {
      // An array may stop early if only optional fields are left; has_next_element then keeps
      // answering false for each of them. An empty array with a required first of 6 fields gives
      // "invalid length 0". Surplus elements are refused by the end() call below.
      for (size_t i = 0; i < fields.size(); ++i) {
        QUILLON_TRY_ASSIGN(const bool present, reader.has_next_element());
        if (!present) {
          if (fields[i].required) return JsonError::invalid_length(i, with_elements(expected, fields.size()));
          continue;
        }
        seen[i] = true;
        QUILLON_TRY(read_field(i));
      }
    }
    // Called before the closing bracket is read, so its errors are placed like those of a field.
    if (finish) QUILLON_TRY(finish());
    return {};
  };
  JsonResult<void> result = body();
  // The closing bracket is looked for even after an error, so an error
  // without a position lands after it when it comes next; not when a field
  // reader failed inside a container of its own.
  if (!result.ok()) {
    if (reader.depth() == depth) (void)reader.end();
    return reader.fix_position(std::move(result).error());
  }
  return reader.end();
}

// Calls read_element once per element with the reader standing at it; the callback must consume
// that element completely. Errors are closed off and placed the same way as in read_struct.
JsonResult<void> read_sequence(JsonReader& reader, const std::function<JsonResult<void>()>& read_element,
                               std::string_view expected) {
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  if (kind != JsonKind::kArray) return reader.invalid_type_here(expected);
  QUILLON_TRY(reader.begin_array());
  const size_t depth = reader.depth();
  auto body = [&]() -> JsonResult<void> {
    while (true) {
      QUILLON_TRY_ASSIGN(const bool present, reader.has_next_element());
      if (!present) return {};
      QUILLON_TRY(read_element());
    }
  };
  JsonResult<void> result = body();
  if (!result.ok()) {
    if (reader.depth() == depth) (void)reader.end();
    return reader.fix_position(std::move(result).error());
  }
  return reader.end();
}

// Returns the index in `names` of a variant without data, written as "freq", {"freq": null} or
// {"freq": {}}. Its own mismatch errors carry no position; a caller such as read_struct adds one.
JsonResult<size_t> read_unit_variant(JsonReader& reader, std::span<const std::string_view> names) {
  auto find = [&](std::string_view name) -> JsonResult<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return JsonError::unknown_variant(name, names);
  };
  QUILLON_TRY_ASSIGN(const JsonKind kind, reader.peek_value());
  if (kind == JsonKind::kString) {
    QUILLON_TRY_ASSIGN(const std::string name, reader.read_string());
    return find(name);
  }
  if (kind == JsonKind::kArray) {
    // Read to its end before being refused, so a syntax error inside the array is reported ahead
    // of the type error.
    QUILLON_TRY(reader.capture_value());
    return JsonError::invalid_type(Unexpected::sequence(), "string or map");
  }
  if (kind != JsonKind::kObject) {
    QUILLON_TRY_ASSIGN(const Unexpected unexpected, reader.read_unexpected());
    return JsonError::invalid_type(unexpected, "string or map");
  }

  QUILLON_TRY(reader.begin_object());
  QUILLON_TRY_ASSIGN(const std::optional<std::string> name, reader.next_key());
  std::string_view value;
  // False for `{}` from the start, and made false by a second key. The object is read to its
  // closing brace before this is judged, so malformed content is reported first.
  bool single_key = name.has_value();
  if (name) {
    QUILLON_TRY_ASSIGN(value, reader.capture_value());
    while (true) {
      QUILLON_TRY_ASSIGN(const std::optional<std::string> more, reader.next_key());
      if (!more) break;
      single_key = false;
      QUILLON_TRY(reader.capture_value());
    }
  }
  QUILLON_TRY(reader.end());
  if (!single_key) return JsonError::invalid_value(Unexpected::map(), "map with a single key");
  // The name exists here, since single_key is true only with a first key. It is looked up before
  // the value is examined, so an unknown variant is reported ahead of a wrong value.
  QUILLON_TRY_ASSIGN(const size_t index, find(*name));

  // The captured view gets a reader of its own, as the outer one has already moved past the
  // object.
  JsonReader inner(value);
  QUILLON_TRY_ASSIGN(const JsonKind value_kind, inner.peek_value());
  if (value_kind == JsonKind::kNull) return index;
  if (value_kind == JsonKind::kObject) {
    QUILLON_TRY(inner.begin_object());
    QUILLON_TRY_ASSIGN(const std::optional<std::string> key, inner.next_key());
    // An empty object counts as no data, like null; one with a key is refused as a map.
    if (!key) return index;
    return JsonError::invalid_type(Unexpected::map(), "unit");
  }
  QUILLON_TRY_ASSIGN(const Unexpected unexpected, inner.read_unexpected());
  return JsonError::invalid_type(unexpected, "unit");
}

}  // namespace quillon
