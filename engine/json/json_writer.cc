/*
 * Builds JSON text piece by piece in one string, while a stack of frames records for each open
 * container whether it is an object, whether it is still empty and whether a key awaits its value.
 * Every value, containers included, first passes through before_value, which checks that a value
 * is allowed and puts the separator in front of it. In objects key has already done the
 * separating, so before_value only uses up the pending key. Commas are decided from the frames,
 * not from the text, so the text may be drained in mid-document.
 */
#include "engine/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "engine/common/panic.h"

namespace quillon {

std::string json_f64_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // std::to_chars without a precision gives the shortest digits that read
  // back to the same double (ties broken towards the exact value), as
  // d[.ddd]e±XX; only the layout is changed below.
  char buf[64];
  // The longest shortest-form result, such as -1.7976931348623157e+308, has 24 characters, so the
  // buffer cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  const size_t e_pos = sci.find('e');
  for (size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  // atoi accepts the '+' of "e+02" and leading zeros; the copy supplies the terminating NUL that a
  // string_view lacks.
  const int sci_exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // value = 0.digits * 10^kk, so 10^(kk-1) <= |value| < 10^kk.
  const int kk = sci_exp + 1;
  const int k = kk - length;  // value = digits * 10^k

  // Integral values: 1e15 has digits "1", kk 16 and k 15, so 15 zeros follow. 1e16 has kk 17 and
  // falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 123.456 has digits "123456" and kk 3, which splits them
    // into "123" and "456".
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 1.23e-5 has kk -4, so four zeros precede "123": 0.0000123.
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the b < 0x20 test
    // below, so they would be escaped instead of copied.
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void JsonWriter::newline_and_indent(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  if (frames_.empty()) {
    if (top_level_written_) panic("JsonWriter: a second top-level value");
    top_level_written_ = true;
    return;
  }
  Frame& top = frames_.back();
  if (top.is_object) {
    if (!top.key_written) panic("JsonWriter: object member value without a key");
    // Using up the key makes a second value in a row panic.
    top.key_written = false;
    return;
  }
  if (!top.empty) out_ += ',';
  if (style_ == Style::kPretty) newline_and_indent(frames_.size());
  top.empty = false;
}

void JsonWriter::key(std::string_view name) {
  if (frames_.empty() || !frames_.back().is_object) panic("JsonWriter: key outside an object");
  Frame& top = frames_.back();
  if (top.key_written) panic("JsonWriter: two keys without a value");
  if (!top.empty) out_ += ',';
  if (style_ == Style::kPretty) newline_and_indent(frames_.size());
  top.empty = false;
  top.key_written = true;
  append_json_string(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
}

void JsonWriter::begin_object() {
  // Must run before the push: the separator belongs to the parent's frame, not to the new one.
  before_value();
  out_ += '{';
  frames_.push_back(Frame{true});
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back(Frame{false});
}

void JsonWriter::close(bool is_object) {
  if (frames_.empty() || frames_.back().is_object != is_object) {
    panic("JsonWriter: unbalanced end of a container");
  }
  if (frames_.back().key_written) panic("JsonWriter: object member key without a value");
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  // The frame is already popped, so the depth is that of the line that opened the container. An
  // empty container skips the break and stays "[]" or "{}".
  if (style_ == Style::kPretty && !empty) newline_and_indent(frames_.size());
  out_ += is_object ? '}' : ']';
}

void JsonWriter::end_object() { close(true); }
void JsonWriter::end_array() { close(false); }

void JsonWriter::write_null() {
  before_value();
  out_ += "null";
}

void JsonWriter::write_bool(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::write_u64(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::write_i64(int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::write_f64(double value) {
  before_value();
  out_ += std::isfinite(value) ? json_f64_text(value) : "null";
}

void JsonWriter::write_string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

}  // namespace quillon
