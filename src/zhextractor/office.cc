// Word, PowerPoint and legacy Word readers, and the Office lock-file rule.
#include <cstdio>
#include <string>

#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "src/indexer/file_types.h"
#include "src/main/logging.h"
#include "src/zhextractor/file_read.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/office_common.h"
#include "src/zhextractor/xml_reader.h"
#include "src/zhextractor/zhextractor.h"
#include "src/zhextractor/zip_archive.h"

namespace nimbat::zhextractor {

namespace {

// Characters that open a numbered heading ("第一章", "三、").
bool is_heading_lead(uint32_t cp) {
  // The numerals one to ten and the ordinal prefix 第. The lead character alone decides, whatever
  // follows it.
  switch (cp) {
    case 0x4E00: case 0x4E8C: case 0x4E09: case 0x56DB: case 0x4E94: case 0x516D:
    case 0x4E03: case 0x516B: case 0x4E5D: case 0x5341: case 0x7B2C:
      return true;
    default:
      return false;
  }
}

// Full-width ！ ： ； ？ and the ideographic full stop 。; their ASCII counterparts do not count.
bool ends_paragraph(uint32_t cp) {
  return cp == 0xFF01 || cp == 0xFF1A || cp == 0xFF1B || cp == 0xFF1F || cp == 0x3002;
}

}  // namespace

// True when the trimmed run looks like a numbered heading or ends in closing punctuation. "12.
// Scope" passes by its number and "完成。" by its last character, while "2024年" and a bare "12" do
// neither.
bool breaks_paragraph(std::string_view run) {
  const std::string_view t = trim_unicode_space(run);
  if (t.empty()) return false;
  uint32_t first = 0;
  // A failed decode becomes U+FFFD, which is in none of the sets tested below.
  if (quillon::decode_utf8(t, 0, &first) == 0) first = 0xFFFD;
  bool heading = is_heading_lead(first);
  if (!heading && first >= '0' && first <= '9') {
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A run of digits alone has no character after the number, so it is not a heading.
    if (i < t.size()) {
      uint32_t next = 0;
      if (quillon::decode_utf8(t, i, &next) == 0) next = 0xFFFD;
      heading = next == 0x3001 || next == 0x3002 || next == '.' || next == ')';
    }
  }
  return heading || ends_paragraph(last_code_point(t));
}

// Matches names such as "~$report.DOCX": the prefix and an Office extension in any letter case are
// both required. A name that is not valid UTF-8 is refused before its extension is looked at.
bool is_office_temp_file(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !quillon::is_valid_utf8(name) || !name.starts_with("~$")) return false;
  const auto extension = indexer::path_extension(name);
  if (!extension) return false;
  const std::string lower = indexer::lowercase_text(*extension);
  return lower == "doc" || lower == "docx" || lower == "ppt" || lower == "pptx" || lower == "xls" ||
         lower == "xlsx";
}

Extracted<std::string> extract_docx(const std::filesystem::path& path) {
  logging::info(logging::kTargetZhExtractor, "Parsing Word Document: {}...", quillon::path_plain(path));
  auto archive_bytes = open_office_file(path);
  if (!archive_bytes.ok()) return std::move(archive_bytes).error();
  auto archive = ZipArchive::open(*archive_bytes);
  if (!archive.ok()) return zip_extraction_error(archive.error());
  auto part = archive->read(std::string_view("word/document.xml"));
  if (!part.ok()) return zip_extraction_error(part.error());
  if (!quillon::is_valid_utf8(*part)) return invalid_utf8_error("word/document.xml");

  std::string out;
  OfficeTextLayout layout(out, OfficeTextLayout::Runs::kWord);
  XmlPullReader reader(*part, /*trim_text=*/false);
  while (true) {
    auto event = reader.next();
    if (!event.ok()) return xml_extraction_error(event.error());
    // The end event is handed to the layout too, before the loop stops; `extract_pptx` calls
    // `end_line` there instead.
    layout.add(*event);
    if (event->kind == XmlEventKind::kEof) break;
    if (out.size() > kMaxTextBytes) return text_too_large_error();
  }
  return out;
}

Extracted<std::string> extract_pptx(const std::filesystem::path& path) {
  logging::info(logging::kTargetZhExtractor, "Parsing PowerPoint Presentation: {}...", quillon::path_plain(path));
  auto archive_bytes = open_office_file(path);
  if (!archive_bytes.ok()) return std::move(archive_bytes).error();
  auto archive = ZipArchive::open(*archive_bytes);
  if (!archive.ok()) return zip_extraction_error(archive.error());

  std::string out;
  for (size_t i = 0; i < archive->entries().size(); ++i) {
    const std::string& name = archive->entries()[i].name;
    // Checked before the name filter, so a bad header on any entry, even an image, fails the whole
    // presentation.
    if (auto header = archive->check_local_header(i); !header.ok()) return zip_extraction_error(header.error());
    // Slides are appended in archive entry order. The prefix leaves out "ppt/slides/_rels/" and
    // "ppt/slideLayouts/".
    if (!name.starts_with("ppt/slides/slide") || !name.ends_with(".xml")) continue;
    auto slide = archive->read(i);
    if (!slide.ok()) return zip_extraction_error(slide.error());
    if (!quillon::is_valid_utf8(*slide)) return invalid_utf8_error(name);
    // Each slide gets a fresh layout over the same `out`, so the text limit below counts all
    // slides together.
    OfficeTextLayout layout(out, OfficeTextLayout::Runs::kSlide);
    XmlPullReader reader(*slide, /*trim_text=*/false);
    while (true) {
      auto event = reader.next();
      if (!event.ok()) {
        if (event.error().fatal) return xml_extraction_error(event.error());
        // The reader has moved past the broken construct; the rest of the
        // slide still counts.
        std::fprintf(stderr, "Warning: XML parsing error: %s\n", event.error().message.c_str());
        continue;
      }
      if (event->kind == XmlEventKind::kEof) {
        // A blank line after each slide.
        layout.end_line();
        out += '\n';
        break;
      }
      layout.add(*event);
      if (out.size() > kMaxTextBytes) return text_too_large_error();
    }
  }
  return out;
}

// Needs no text limit of its own: every space written stands for a separator read, so the result
// is never longer than the file, and kMaxFileBytes equals kMaxTextBytes.
Extracted<std::string> extract_doc(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes.ok()) return file_system_error(bytes.error(), kMaxFileBytes);
  // Printable ASCII and line feeds survive; everything else vanishes
  // without leaving a gap, which joins the letters of UTF-16 text.
  std::string out;
  std::string word;
  // Ends the current word. Single characters are dropped, and the space goes in front of a kept
  // word, so "a big  cat" gives "big cat" with no doubled or trailing spaces.
  const auto flush = [&] {
    if (word.size() >= 2) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    word.clear();
  };
  for (const char ch : *bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\n') {
      flush();
    } else if (c > 0x20 && c <= 0x7E) {
      word += static_cast<char>(c);
    }
  }
  // The last word may have no separator after it.
  flush();
  return out;
}

}  // namespace nimbat::zhextractor
