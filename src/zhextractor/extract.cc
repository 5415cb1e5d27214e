// The dispatch by extension and the plain-text reader.
#include "engine/common/utf8.h"
#include "src/indexer/file_types.h"
#include "src/main/logging.h"
#include "src/zhextractor/charset.h"
#include "src/zhextractor/file_read.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/office_common.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {

namespace {

// The readers that take the path as Unicode text cannot name a path that
// is not valid UTF-8.
ExtractionError path_not_unicode_error() {
  return ExtractionError::bilingual("文件路径不是有效的 Unicode 文本", "The file path is not valid Unicode text");
}

}  // namespace

Extracted<std::string> read_text_file(const std::filesystem::path& path) {
  logging::info(logging::kTargetZhExtractor, "Parsing text file: {}...", path.string());
  auto bytes = read_regular_file(path);
  if (!bytes.ok()) {
    if (bytes.error().too_large) return too_large_error(kMaxFileBytes);
    return read_failed_error(bytes.error().io.debug_string());
  }
  return decode_text(*bytes);
}

Extracted<std::string> extract_text(const std::filesystem::path& path) {
  const auto raw_extension = indexer::path_extension(path.native());
  std::string extension;
  if (raw_extension && quillon::is_valid_utf8(*raw_extension)) extension = lowercase_text(*raw_extension);

  const std::string& native = path.native();
  const bool unicode_path = quillon::is_valid_utf8(native);
  const auto needs_unicode = [&]() { return !unicode_path; };

  if (extension == "md") {
    if (needs_unicode()) return path_not_unicode_error();
    return extract_markdown(native);
  }
  if (extension == "docx") {
    if (needs_unicode()) return path_not_unicode_error();
    return extract_docx(native);
  }
  if (extension == "pptx") {
    if (needs_unicode()) return path_not_unicode_error();
    return extract_pptx(native);
  }
  if (extension == "xlsx") {
    if (needs_unicode()) return path_not_unicode_error();
    return extract_xlsx(native);
  }
  if (extension == "doc") return extract_doc(path);
  if (extension == "pdf") {
    if (needs_unicode()) return path_not_unicode_error();
    auto pages = extract_pdf_text(native);
    if (!pages.ok()) return std::move(pages).error();
    std::string out;
    for (const std::string& page : *pages) {
      out += page;
      out += "\n\n";
    }
    return out;
  }
  if (extension == "htm" || extension == "html") {
    auto text = read_text_file(path);
    if (!text.ok()) return std::move(text).error();
    return strip_html(*text);
  }
  return read_text_file(path);
}

}  // namespace nimbat::zhextractor
