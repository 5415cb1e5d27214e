/*
 * Builds the text that messages show for byte strings, paths, optional strings and byte counts.
 * Raw bytes pass through lossy_utf8 first, so the escaping loop of quote_text walks over whole
 * UTF-8 sequences only. The quoted path and optional forms are thin layers over quote_text and
 * escape exactly as it does. No state is kept between calls; the results are new strings that do
 * not refer to the input.
 */
#include "engine/common/text_forms.h"

#include <algorithm>
#include <cstdio>

#include "engine/common/utf8.h"

namespace quillon {

namespace {

bool is_printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  // Line and paragraph separators, and the zero-width and bidi controls.
  if (cp == 0x2028 || cp == 0x2029) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E)) return false;
  if (cp == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  size_t valid = valid_utf8_prefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string out;
  // A replacement character takes three bytes where one bad byte stood, so two spare bytes cover
  // an input with a single bad byte; more of them just make the string grow.
  out.reserve(bytes.size() + 2);
  // For the bytes a, FF, b: "a" is copied, FF is replaced and skipped, the prefix is measured
  // again, "b" is copied, and the now empty rest ends the loop.
  while (true) {
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) return out;
    // One replacement character per byte that begins no valid sequence.
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(1);
    valid = valid_utf8_prefix(bytes);
  }
}

std::string quote_text(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  size_t i = 0;
  while (i < valid.size()) {
    uint32_t cp = 0xFFFD;
    // `valid` holds only whole sequences; stepping one byte keeps the loop
    // finite even if that ever changed.
    const size_t n = std::max<size_t>(decode_utf8(valid, i, &cp), 1);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          out.append(valid, i, n);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", cp);
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string path_plain(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string path_quoted(const std::filesystem::path& path) { return quote_text(path.native()); }

std::string optional_text_form(const std::optional<std::string>& text) {
  return text ? "Some(" + quote_text(*text) + ")" : "None";
}

std::string byte_count_form(uint64_t bytes) {
  struct Unit {
    double scale;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1e15, "PB"}, {1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  // The table runs from large to small and the first unit that fits wins: 1500000 fails PB, TB and
  // GB and stops at MB as "1.50 MB". In ascending order it would stop at KB.
  for (const Unit& u : kUnits) {
    if (static_cast<double>(bytes) >= u.scale) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%.2f %s", static_cast<double>(bytes) / u.scale, u.name);
      return buf;
    }
  }
  return std::to_string(bytes) + " B";
}

}  // namespace quillon
