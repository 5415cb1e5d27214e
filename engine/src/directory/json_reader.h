// A small JSON pull reader for the two JSON texts this component reads
// itself: the file footer (an object of unsigned numbers) and ".managed.json"
// (an array of strings).
//
// It reads exactly the grammar of JSON, reports why and where it stopped
// (line and column, counted in bytes from 1; column 0 means "before the first
// byte"), and never recurses, so deeply nested input cannot exhaust the stack.
// Its texts come from files and are never trusted.
//
// Thread safety: a Reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/result.h"
#include "engine/common/text_forms.h"

namespace quillon::json {

struct ParseError {
  std::string reason;
  size_t line = 1;
  size_t column = 0;
  // The text stopped before the value was complete.
  bool eof = false;

  // "reason at line L column C".
  std::string to_string() const {
    return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  // Error("reason", line: L, column: C).
  std::string debug_string() const {
    return "Error(" + quote_text(reason) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + ")";
  }
};

// With one error type for every T, a failing helper's error can be passed on from a function that
// returns a different value type.
template <class T>
using ParseResult = Result<T, ParseError>;

// A cursor over a borrowed text, which must outlive the reader. Methods skip leading white space
// through peek() and leave the cursor just after what they read. After an error the cursor is not
// moved back, so a failed read cannot be tried again as another kind of value.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, not consumed, or nothing at the end.
  std::optional<char> peek() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
  }
  // Does no bounds check; call it only after peek() has returned a byte.
  void bump() { ++pos_; }

  // An error located at the byte just peeked.
  ParseError error_at_peek(std::string reason) const { return error_at(pos_ + 1, std::move(reason), false); }
  // An error located at the last byte consumed.
  ParseError error_at_consumed(std::string reason) const { return error_at(pos_, std::move(reason), false); }
  // The text ended too early.
  ParseError eof_error(std::string reason) const { return error_at(text_.size(), std::move(reason), true); }

  // A string value; the next byte must be its opening quote.
  ParseResult<std::string> read_string() {
    if (peek() != '"') return error_at_peek("expected string");
    bump();
    std::string out;
    while (true) {
      if (pos_ == text_.size()) return eof_error("EOF while parsing a string");
      // The byte is consumed before it is judged, so error_at_consumed points at the offending
      // byte itself.
      const char c = text_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and
      // would pass for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return error_at_consumed("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        // Bytes of multi-byte characters are copied one at a time as they stand, without a check
        // that they form valid UTF-8.
        out.push_back(c);
        continue;
      }
      if (pos_ == text_.size()) return eof_error("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Four hex digits give one UTF-16 unit; a character above 0xFFFF needs two such escapes
          // in a row.
          auto cp = read_hex4();
          if (!cp.ok()) return std::move(cp).error();
          uint32_t code = cp.value();
          // A trailing surrogate is valid only as the second half of a pair, which the branch
          // below consumes, so one met here stands alone.
          if (code >= 0xDC00 && code <= 0xDFFF) return error_at_consumed("lone trailing surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            // Both the backslash and the 'u' of the second escape must be present before they are
            // looked at; with fewer than two bytes left the text has ended early.
            if (pos_ + 1 >= text_.size()) return eof_error("EOF while parsing a string");
            if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return error_at_consumed("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            auto low = read_hex4();
            if (!low.ok()) return std::move(low).error();
            if (low.value() < 0xDC00 || low.value() > 0xDFFF) {
              return error_at_consumed("lone leading surrogate in hex escape");
            }
            // Each half carries ten bits. For D83D DE00 the parts are 0x3D << 10 = 0xF400 and
            // 0x200, and 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low.value() - 0xDC00);
          }
          append_utf8(code, out);
          break;
        }
        default:
          return error_at_consumed("invalid escape");
      }
    }
  }

  // The text of a number; the next byte must start it.
  ParseResult<std::string_view> read_number() {
    // Called only to skip white space, so that `start` marks the first byte of the number.
    peek();
    const size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ == text_.size()) return eof_error("EOF while parsing a value");
    // A leading zero must stand alone: "0", "0.5" and "0e1" pass, while "01" fails at the digit
    // after the zero.
    if (text_[pos_] == '0') {
      ++pos_;
      if (pos_ < text_.size() && is_digit(text_[pos_])) return error_at_peek("invalid number");
    } else if (is_digit(text_[pos_])) {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
      return error_at_peek("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // At least one digit must follow the point, so "1." is an error; the exponent below has the
      // same rule after its optional sign.
      auto r = read_digits();
      if (!r.ok()) return std::move(r).error();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      auto r = read_digits();
      if (!r.ok()) return std::move(r).error();
    }
    // Returns a view into the reader's text with nothing converted, so range checks are left to
    // the caller. Reading stops at the first byte that cannot continue the number: "12x" yields
    // "12", and the x is left for the next read.
    return text_.substr(start, pos_ - start);
  }

  // An unsigned 32-bit integer.
  ParseResult<uint32_t> read_u32() {
    const auto c = peek();
    // Anything that cannot start a number goes to invalid_type, which names what was found
    // instead.
    if (!c || !(*c == '-' || is_digit(*c))) return invalid_type("u32");
    auto number = read_number();
    if (!number.ok()) return std::move(number).error();
    const std::string_view text = number.value();
    // Judged by spelling, not by value: "1.0" and "1e2" are refused although both are whole
    // numbers.
    if (!is_integer(text)) return error_at_consumed("invalid type: floating point `" + std::string(text) + "`, expected u32");
    // "-0" is the one negative spelling accepted; the loop below skips its sign and the result is
    // 0.
    if (text[0] == '-' && text != "-0") {
      return error_at_consumed("invalid value: integer `" + std::string(text) + "`, expected u32");
    }
    uint64_t value = 0;
    for (char d : text) {
      if (d == '-') continue;
      value = value * 10 + static_cast<uint64_t>(d - '0');
      // Checked after every digit, so the value carried into the next round is at most UINT32_MAX
      // and ten times that plus 9 still fits in 64 bits. 4294967295 passes; 4294967296 fails on
      // its last digit.
      if (value > UINT32_MAX) {
        return error_at_consumed("invalid value: integer `" + std::string(text) + "`, expected u32");
      }
    }
    return static_cast<uint32_t>(value);
  }

  // Inside an object whose '{' was consumed: the next key, with its ':'
  // consumed, or nothing once the closing '}' is consumed. `first` is true
  // until the first call.
  ParseResult<std::optional<std::string>> next_key(bool& first) {
    // The caller must have consumed the previous value before calling again, since the next byte
    // is then expected to be a comma or the closing brace.
    auto c = peek();
    if (!c) return eof_error("EOF while parsing an object");
    if (*c == '}') {
      bump();
      return std::optional<std::string>();
    }
    if (!first) {
      if (*c != ',') return error_at_peek("expected `,` or `}`");
      bump();
      c = peek();
      if (!c) return eof_error("EOF while parsing an object");
      // The brace was tested before the comma above, so one found here must follow a comma, as in
      // {"a":1,}.
      if (*c == '}') return error_at_peek("trailing comma");
    }
    // Cleared before the key is read, so that each later call requires a comma first.
    first = false;
    if (*c != '"') return error_at_peek("key must be a string");
    auto key = read_string();
    if (!key.ok()) return std::move(key).error();
    c = peek();
    if (!c) return eof_error("EOF while parsing an object");
    if (*c != ':') return error_at_peek("expected `:`");
    bump();
    return std::optional<std::string>(std::move(key).value());
  }

  // Inside an array whose '[' was consumed: true when an element follows
  // (not consumed), false once the closing ']' is consumed.
  ParseResult<bool> next_element(bool& first) {
    // Works like next_key without the key. For [1,2] it returns true, then consumes the comma and
    // returns true, then consumes the bracket and returns false; the caller reads the element
    // after each true.
    auto c = peek();
    if (!c) return eof_error("EOF while parsing a list");
    if (*c == ']') {
      bump();
      return false;
    }
    if (!first) {
      if (*c != ',') return error_at_peek("expected `,` or `]`");
      bump();
      c = peek();
      if (!c) return eof_error("EOF while parsing a list");
      if (*c == ']') return error_at_peek("trailing comma");
    }
    first = false;
    return true;
  }

  // Skips one value of any kind, nested ones included.
  ParseResult<void> skip_value() {
    struct Open {
      char kind;  // '{' or '['
      bool first;
    };
    // Holds the containers still open, innermost last. It takes the place of recursion, so the
    // depth of the input costs heap memory and not call stack.
    std::vector<Open> stack;
    // True when a value must start at the cursor; false when one has just ended and its container
    // decides what comes next.
    bool need_value = true;
    while (true) {
      if (need_value) {
        const auto c = peek();
        if (!c) return eof_error("EOF while parsing a value");
        if (*c == '{' || *c == '[') {
          bump();
          // peek() returned a copy of the byte, so *c is still the opening bracket after bump().
          stack.push_back({*c, true});
        } else {
          auto r = skip_scalar();
          if (!r.ok()) return r;
        }
      }
      // The outermost value is complete; whatever follows it is left unread for the caller.
      if (stack.empty()) return {};
      // Fetched anew in each round, because push_back may move the elements.
      Open& top = stack.back();
      if (top.kind == '{') {
        auto key = next_key(top.first);
        if (!key.ok()) return std::move(key).error();
        // A key means its value comes next; no key means the closing brace was consumed.
        need_value = key.value().has_value();
      } else {
        auto more = next_element(top.first);
        if (!more.ok()) return std::move(more).error();
        need_value = more.value();
      }
      // Closing a container completes a value of the one around it. In [[],1] the inner bracket
      // pops one entry, the next round takes the comma for the outer array, and its own bracket
      // then empties the stack.
      if (!need_value) stack.pop_back();
    }
  }

  // The error for a value of the wrong kind at the cursor:
  // "invalid type: <what was found>, expected <expected>".
  ParseError invalid_type(std::string_view expected) {
    // A scalar is read in full so that the message can quote it; if it is itself malformed, that
    // error is returned instead of the type error.
    const auto c = peek();
    if (!c) return eof_error("EOF while parsing a value");
    std::string found;
    // Selects where the error points: at the last byte of a scalar that was read, or at the
    // opening byte of a map or sequence, which stays unread.
    ParseError (Reader::*locate)(std::string) const = &Reader::error_at_consumed;
    switch (*c) {
      case '{':
        found = "map";
        locate = &Reader::error_at_peek;
        break;
      case '[':
        found = "sequence";
        locate = &Reader::error_at_peek;
        break;
      case '"': {
        auto s = read_string();
        if (!s.ok()) return std::move(s).error();
        found = "string " + quote_text(s.value());
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        // The first letter settles which word is expected; read_literal then checks the whole of
        // it.
        const std::string_view word = *c == 't' ? "true" : *c == 'f' ? "false" : "null";
        auto r = read_literal(word);
        if (!r.ok()) return std::move(r).error();
        found = word == "null" ? "null" : "boolean `" + std::string(word) + "`";
        break;
      }
      default: {
        if (*c != '-' && !is_digit(*c)) return error_at_peek("expected value");
        auto n = read_number();
        if (!n.ok()) return std::move(n).error();
        // Where an object is expected, the input 12 gives: invalid type: integer `12`, expected
        // struct Version.
        found = (is_integer(n.value()) ? "integer `" : "floating point `") + std::string(n.value()) + "`";
        break;
      }
    }
    return (this->*locate)("invalid type: " + found + ", expected " + std::string(expected));
  }

  // Only white space may follow.
  ParseResult<void> expect_end() {
    if (peek()) return error_at_peek("trailing characters");
    return {};
  }

 private:
  // These four are the only white space JSON allows, so the wider and locale-dependent
  // std::isspace would not do.
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // Expects text that read_number has accepted; there the lack of a point and an exponent is
  // enough to make it an integer.
  static bool is_integer(std::string_view number) {
    return number.find_first_of(".eE") == std::string_view::npos;
  }

  ParseError error_at(size_t consumed, std::string reason, bool eof) const {
    // error_at_peek passes one more than the size when the cursor is at the end, so the count is
    // cut back to the text.
    if (consumed > text_.size()) consumed = text_.size();
    ParseError e;
    e.reason = std::move(reason);
    e.eof = eof;
    size_t line_start = 0;
    for (size_t i = 0; i < consumed; ++i) {
      if (text_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    // When the last byte counted is a newline, this gives column 0 of the following line.
    e.column = consumed - line_start;
    return e;
  }

  ParseResult<void> read_digits() {
    if (pos_ == text_.size()) return eof_error("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error_at_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return {};
  }

  // Reads exactly four digits in either case, so the value is at most 0xFFFF: for 00e9 it goes 0,
  // 0, 14, 233.
  ParseResult<uint32_t> read_hex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ == text_.size()) return eof_error("EOF while parsing a string");
      const char h = text_[pos_++];
      uint32_t digit;
      if (h >= '0' && h <= '9') {
        digit = static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return error_at_consumed("invalid escape");
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, as read_string ensures. The lead
  // byte shows the length and each further byte carries six bits: 0xE9 becomes C3 A9.
  static void append_utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  ParseResult<void> read_literal(std::string_view word) {
    for (char expected : word) {
      if (pos_ == text_.size()) return eof_error("EOF while parsing a value");
      // Stops at the first byte that differs and reports that one. What follows the word is not
      // examined here, so in "truex" the x is left for the next read.
      if (text_[pos_++] != expected) return error_at_consumed("expected value");
    }
    return {};
  }

  ParseResult<void> skip_scalar() {
    const auto c = peek();
    if (!c) return eof_error("EOF while parsing a value");
    switch (*c) {
      case '"': {
        // The text is decoded and thrown away, so a skipped string must obey the same rules as one
        // that is used.
        auto s = read_string();
        if (!s.ok()) return std::move(s).error();
        return {};
      }
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      default: {
        if (*c != '-' && !is_digit(*c)) return error_at_peek("expected value");
        auto n = read_number();
        if (!n.ok()) return std::move(n).error();
        return {};
      }
    }
  }

  // Borrowed, not copied; the views read_number returns point into the same bytes.
  std::string_view text_;
  size_t pos_ = 0;
};

// Appends `text` as a JSON string (quotes included) to `out`.
inline void write_string(std::string_view text, std::string& out) {
  // The output can be read back by Reader::read_string. Quotes, backslashes and control characters
  // are escaped; other bytes, those of multi-byte characters included, are copied as they are.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // As in read_string, the cast keeps bytes from 0x80 up from looking like control
        // characters where char is signed.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace quillon::json
