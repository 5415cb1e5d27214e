// JsonWriter: the engine's one JSON writer.
//
// Two layouts, both byte-exact because the files they produce are compared
// and checksummed:
//   kCompact  no white space at all: {"a":1,"b":[1,2]}
//   kPretty   one member or element per line, two blanks of indentation per
//             level, "key": value with one blank after the colon, closing
//             bracket on its own line at its opening line's indentation, and
//             "[]" / "{}" for empty containers. No line feed after the last
//             closing bracket; callers that want one append it.
//
// Strings: '"', '\\' and the control characters below 0x20 are escaped
// (\b \f \n \r \t by their short forms, the others as \u00xx in lower-case
// hex); every other byte, non-ASCII included, is written unchanged.
//
// Numbers: integers in decimal; f64 in the shortest text that reads back to
// the same value, spelled as described at json_f64_text; NaN and the
// infinities are written as null.
//
// Misusing the writer (a value where a key is due, unbalanced ends, a second
// top-level value) is a programming error and stops the thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Shortest round-trip spelling of a finite double:
//   - integral values below 1e16 keep a ".0": 1.0, 1000000000000000.0;
//   - other values whose decimal point falls inside the first 16 digits are
//     written plainly: 0.1, 123.456;
//   - values from 1e-5 below 1 are written with leading zeros: 0.00001;
//   - everything else uses an exponent without '+' or leading zeros: 1e16,
//     1.5e300, 1e-6, 5e-324.
// Zero is "0.0" or "-0.0". Non-finite values give "NaN", "inf" or "-inf"
// (error texts only; the writer itself writes null for them).
std::string json_f64_text(double value);

// Appends `text` to `out` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  enum class Style { kCompact, kPretty };

  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  void begin_object();
  // The member name; the member's value follows with one of the calls below.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void write_null();
  void write_bool(bool value);
  void write_u64(uint64_t value);
  void write_i64(int64_t value);
  void write_f64(double value);
  void write_string(std::string_view value);

  const std::string& text() const { return out_; }
  std::string take_text() { return std::move(out_); }
  // The text written since the last drain (or the start); the writer goes on
  // as before, so a long document can be written out in pieces.
  std::string drain_text() {
    std::string text = std::move(out_);
    out_.clear();
    return text;
  }

 private:
  struct Frame {
    bool is_object;
    bool empty = true;
    bool key_written = false;
  };
  // Separator and indentation before a value (or, in objects, before a key).
  void before_value();
  void newline_and_indent(size_t depth);
  void close(bool is_object);

  Style style_;
  std::string out_;
  std::vector<Frame> frames_;
  bool top_level_written_ = false;
};

}  // namespace quillon
