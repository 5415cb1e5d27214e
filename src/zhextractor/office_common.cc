/*
 * Turns XML events into plain text and gives the Office readers their common file opening and
 * error conversion. Text and references gather in run_; each other event flushes that run to the
 * output, and some end the line too. A run still held after the last event reaches the output only
 * through end_line(), so a caller finishes with it. White space is tested on decoded code points,
 * found forwards from the start of a text and backwards from its end.
 */
#include "src/zhextractor/office_common.h"

#include <fmt/format.h>

#include "engine/common/text_forms.h"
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
  // Needs end > 0. U+3000 is E3 80 80: with end at 3, i steps from 2 over both continuation bytes
  // to 0.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Malformed bytes read as U+FFFD, which is not white space, so trimming from the end stops at
// them.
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
    // With n at 0 begin could not advance, so malformed bytes end the trimming here.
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

void OfficeTextLayout::add(const XmlEvent& event) {
  switch (event.kind) {
    case XmlEventKind::kText:
      run_ += event.name;
      return;
    case XmlEventKind::kRef:
      // The name comes without its & and ;, so an unresolved nbsp is written back as &nbsp;.
      if (const std::optional<std::string> resolved = resolve_reference(event.name)) {
        run_ += *resolved;
      } else {
        ((run_ += '&') += event.name) += ';';
      }
      return;
    default:
      break;
  }
  // Even a tag not named below cuts the run: two neighbouring t elements a and b give "a b".
  end_run();
  const std::string_view name = local_name(event.name);
  if (event.kind == XmlEventKind::kStart && name == "tc") ++cells_;
  // A stray end tag must not take the count below zero, or later paragraphs would no longer end
  // their line.
  if (event.kind == XmlEventKind::kEnd && name == "tc" && cells_ > 0) --cells_;
  // A row's end counts at any cell depth, a paragraph's end only outside cells.
  const bool line_ends = (event.kind == XmlEventKind::kEnd && (name == "tr" || (name == "p" && cells_ == 0))) ||
                         (event.kind == XmlEventKind::kEmpty && (name == "br" || name == "cr"));
  if (line_ends) end_line();
}

void OfficeTextLayout::end_run() {
  const std::string_view run = trim_xml_space(run_);
  // The Unicode trim only decides whether a slide run is kept; what is written keeps its outer
  // U+3000.
  const bool kept = runs_ == Runs::kWord ? !run.empty() : !trim_unicode_space(run).empty();
  if (kept) {
    out_ += run;
    out_ += runs_ == Runs::kWord && breaks_paragraph(run) ? "\n\n" : " ";
  }
  // `run` is a view into run_, so the clearing comes last.
  run_.clear();
}

void OfficeTextLayout::end_line() {
  end_run();
  while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  // After a Word run that breaks the paragraph the output ends in two line feeds already, and no
  // third is added.
  if (!out_.empty() && out_.back() != '\n') out_ += '\n';
}

uint32_t last_code_point(std::string_view s) { return s.empty() ? 0 : code_point_at(s, previous_start(s, s.size())); }

Extracted<std::string> open_office_file(const std::filesystem::path& path, std::string_view context) {
  if (is_office_temp_file(path)) {
    const std::string shown = quillon::path_plain(path);
    return ExtractionError::bilingual(fmt::format("临时文件：{}", shown), fmt::format("Temporary file: {}", shown));
  }
  auto bytes = read_regular_file(path);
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
