// Pieces shared by the Office readers: the common start (lock-file test and
// whole-file read), the errors of the zip and XML readers as extraction
// errors, and the Unicode helpers of the text rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/zhextractor/extraction_error.h"
#include "src/zhextractor/xml_reader.h"
#include "src/zhextractor/zip_archive.h"

namespace nimbat::zhextractor {

// Fails for an Office lock file without opening it; otherwise the whole
// file, or the file system's error with `context` put before its text.
Extracted<std::string> open_office_file(std::string_view path, std::string_view context = "");

ExtractionError zip_extraction_error(const ZipError& error);
ExtractionError xml_extraction_error(const XmlError& error);
ExtractionError invalid_utf8_error(std::string_view part);

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view s);
// The last code point of non-empty valid UTF-8 text.
uint32_t last_code_point(std::string_view s);
// Full Unicode default lower-casing (final sigma included).
std::string lowercase_text(std::string_view s);

}  // namespace nimbat::zhextractor
