// Debug texts of the schema's records, in the two layouts every record
// shares:
//   plain      Name { a: 1, b: Some(x) }      Name(1)
//   alternate  Name {                          Name(
//                  a: 1,                           1,
//                  b: Some(                    )
//                      x,
//                  ),
//              }
// A nested value is rendered in the same layout as its parent; in the
// alternate layout every line of it is indented by four blanks.
//
// Internal to the schema component.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quillon::debug_text {

// Every line of `text` with four blanks in front.
inline std::string indent(std::string_view text) {
  std::string out;
  bool at_line_start = true;
  for (const char c : text) {
    if (at_line_start) out += "    ";
    out += c;
    at_line_start = c == '\n';
  }
  return out;
}

inline std::string record(std::string_view name,
                          std::initializer_list<std::pair<std::string_view, std::string>> fields,
                          bool alternate) {
  std::string out(name);
  if (fields.size() == 0) return out;
  if (alternate) {
    out += " {\n";
    for (const auto& [field, value] : fields) {
      std::string line(field);
      line += ": ";
      line += value;
      line += ",\n";
      out += indent(line);
    }
    out += "}";
    return out;
  }
  out += " { ";
  bool first = true;
  for (const auto& [field, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

inline std::string tuple(std::string_view name, std::initializer_list<std::string> values, bool alternate) {
  std::string out(name);
  if (values.size() == 0) return out;
  out += '(';
  if (alternate) {
    out += '\n';
    for (const std::string& value : values) out += indent(value + ",\n");
  } else {
    bool first = true;
    for (const std::string& value : values) {
      if (!first) out += ", ";
      first = false;
      out += value;
    }
  }
  out += ')';
  return out;
}

inline std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace quillon::debug_text
