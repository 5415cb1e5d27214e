#include "engine/common/json_path.h"

#include <algorithm>

namespace quillon {

void JsonPathWriter::push(std::string_view segment) {
  const size_t start = path_.size();
  // The stack rather than the path length decides: an empty first segment
  // still counts, so {"": {"a": 1}} and {"a": 1} get different paths.
  if (!positions_.empty()) path_ += kJsonPathSegmentSep;
  positions_.push_back(start);
  const size_t appended = path_.size();
  path_.append(segment);
  if (expand_dots_) {
    std::replace(path_.begin() + static_cast<std::ptrdiff_t>(appended), path_.end(), '.',
                 kJsonPathSegmentSep);
  }
}

void JsonPathWriter::pop() {
  if (positions_.empty()) return;
  path_.resize(positions_.back());
  positions_.pop_back();
}

void JsonPathWriter::clear() {
  path_.clear();
  positions_.clear();
}

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  // Byte by byte is character by character here: '.' and '\' never occur
  // inside a multi-byte UTF-8 sequence, and the bytes after an escaping
  // backslash are copied unchanged either way.
  for (const char c : path) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace quillon
