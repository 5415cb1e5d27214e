#include "src/zhextractor/office_common.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/common/utf8.h"
#include "src/zhextractor/file_read.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {

namespace {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Start of the code point that ends at s[end - 1].
size_t previous_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

uint32_t code_point_at(std::string_view s, size_t i) {
  uint32_t cp = 0;
  return quillon::decode_utf8(s, i, &cp) == 0 ? 0xFFFD : cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(s, begin, &cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t start = previous_start(s, end);
    if (!is_unicode_space(code_point_at(s, start))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

uint32_t last_code_point(std::string_view s) { return s.empty() ? 0 : code_point_at(s, previous_start(s, s.size())); }

std::string lowercase_text(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

Extracted<std::string> open_office_file(std::string_view path, std::string_view context) {
  if (is_office_temp_file(std::filesystem::path(path))) {
    return ExtractionError::bilingual(fmt::format("临时文件：{}", path), fmt::format("Temporary file: {}", path));
  }
  auto bytes = read_regular_file(std::filesystem::path(path));
  if (!bytes.ok()) {
    if (bytes.error().too_large) return too_large_error(kMaxFileBytes);
    ExtractionError error = file_system_error(bytes.error(), kMaxFileBytes);
    return ExtractionError(std::string(context) + error.text(), error.cause());
  }
  return std::move(bytes).value();
}

ExtractionError zip_extraction_error(const ZipError& error) {
  return ExtractionError(zip_error_text(error), error.message);
}

ExtractionError xml_extraction_error(const XmlError& error) {
  return ExtractionError("XML parsing error: " + error.message);
}

ExtractionError invalid_utf8_error(std::string_view part) {
  return ExtractionError(fmt::format("{} is not valid UTF-8", part));
}

}  // namespace nimbat::zhextractor
