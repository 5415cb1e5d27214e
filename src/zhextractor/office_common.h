// Pieces shared by the Office readers: the common start (lock-file test and
// whole-file read), the errors of the zip and XML readers as extraction
// errors, and the Unicode helpers of the text rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/zhextractor/extraction_error.h"
#include "src/zhextractor/xml_reader.h"
#include "src/zhextractor/zip_archive.h"

namespace nimbat::zhextractor {

// Fails for an Office lock file without opening it; otherwise the whole
// file, or the file system's error with `context` put before its text.
Extracted<std::string> open_office_file(const std::filesystem::path& path, std::string_view context = "");

ExtractionError zip_extraction_error(const ZipError& error);
ExtractionError xml_extraction_error(const XmlError& error);
ExtractionError invalid_utf8_error(std::string_view part);

// Lays out the text of a Word or PowerPoint XML part, read without
// trimming, one event at a time.
//
// The character data between two tags, its references resolved (the five
// predefined entities and character references; any other reference stays
// as written), is one run: trimmed of XML white space at both ends, it goes
// to the output followed by a separator, or is left out when nothing of it
// is left. The end of a paragraph, of a table row and a line-break element
// end the line: the separators left at its end go and one line feed
// follows (none when the output is empty or ends a line already). Within a
// table cell a paragraph's end only separates runs, so each row of a table
// is one line.
class OfficeTextLayout {
 public:
  enum class Runs : uint8_t {
    // Word: each run followed by a space, or by two line feeds when it
    // breaks the paragraph (`breaks_paragraph`).
    kWord,
    // PowerPoint: runs that are Unicode white space only are left out; each
    // other run is followed by a space.
    kSlide,
  };

  OfficeTextLayout(std::string& out, Runs runs) : out_(out), runs_(runs) {}

  // Takes one event of the part (any kind; errors are the caller's).
  void add(const XmlEvent& event);
  // Ends the run being read and the line.
  void end_line();

 private:
  void end_run();

  std::string& out_;
  Runs runs_;
  std::string run_;
  // Table cells open around the current position.
  int cells_ = 0;
};

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view s);
// The last code point of non-empty valid UTF-8 text.
uint32_t last_code_point(std::string_view s);

}  // namespace nimbat::zhextractor
