// JSON paths: the path part of the terms and column names of JSON fields.
//
// A path is its segments joined by the byte 0x01 (kJsonPathSegmentSep). The
// writer is reused while a JSON object is walked: push a key on the way down,
// pop it on the way back, so no string is allocated per path.
//
// Thread safety: a JsonPathWriter belongs to one thread; split_json_path is
// pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

inline constexpr char kJsonPathSegmentSep = '\x01';

class JsonPathWriter {
 public:
  JsonPathWriter() = default;
  static JsonPathWriter with_expand_dots(bool expand_dots) {
    JsonPathWriter w;
    w.expand_dots_ = expand_dots;
    return w;
  }

  // Takes effect for the segments pushed from now on.
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  bool expand_dots() const { return expand_dots_; }

  // Appends `segment`, preceded by 0x01 unless it is the first one. With
  // expand-dots set, each '.' of the segment becomes 0x01 as well, so "a.b"
  // adds two segments; escaped dots are not special here (the caller split
  // the path already).
  void push(std::string_view segment);
  // Removes the last pushed segment and its separator; nothing when empty.
  void pop();
  // Empties the path; the expand-dots flag is kept.
  void clear();

  std::string_view as_str() const { return path_; }

 private:
  std::string path_;
  // The length of path_ before each push.
  std::vector<size_t> positions_;
  bool expand_dots_ = false;
};

// Splits a dotted field path into its segments. An unescaped '.' ends a
// segment (even an empty one) and the last segment is always emitted, so ""
// gives [""] and "a." gives ["a", ""]. A backslash makes the next character
// literal and is dropped: a\.b gives [a.b], a\\b (two backslashes) gives
// [a\b]; a backslash at the very end is dropped.
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace quillon
