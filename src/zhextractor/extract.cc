// The dispatch by extension and the plain-text reader.
#include <fmt/format.h>

#include "engine/common/text_forms.h"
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

// The lower-cased extension, empty when there is none or it is not UTF-8.
std::string extension_of(const std::filesystem::path& path) {
  const auto raw_extension = indexer::path_extension(path.native());
  if (!raw_extension || !quillon::is_valid_utf8(*raw_extension)) return "";
  return indexer::lowercase_text(*raw_extension);
}

}  // namespace

ExtractionError timed_out_error(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const std::string extension = extension_of(path);
  std::string cause = fmt::format("not finished within the time limit of {:.1f} s", limit.count() / 1000.0);
  if (extension == "pdf") return pdf_open_error(quillon::path_plain(path), std::move(cause));
  if (extension == "md") return markdown_error(std::move(cause));
  return read_failed_error(std::move(cause));
}

Extracted<std::string> read_text_file(const std::filesystem::path& path) {
  logging::info(logging::kTargetZhExtractor, "Parsing text file: {}...", quillon::path_plain(path));
  auto bytes = read_regular_file(path);
  if (!bytes.ok()) {
    if (bytes.error().too_large) return too_large_error(kMaxFileBytes);
    return read_failed_error(bytes.error().io.debug_string());
  }
  return decode_text(std::move(*bytes));
}

Extracted<std::string> extract_text(const std::filesystem::path& path) {
  return extract_text(path, [](const std::filesystem::path& pdf) { return extract_pdf_text(pdf); });
}

Extracted<std::string> extract_text(const std::filesystem::path& path, const PdfPagesReader& read_pdf_pages) {
  const std::string extension = extension_of(path);

  // Every reader opens the file by its raw path: a Linux file name may be
  // any bytes, and only the texts shown to people need it as Unicode.
  if (extension == "md") return extract_markdown(path);
  if (extension == "docx") return extract_docx(path);
  if (extension == "pptx") return extract_pptx(path);
  if (extension == "xlsx") return extract_xlsx(path);
  if (extension == "doc") return extract_doc(path);
  if (extension == "pdf") {
    auto pages = read_pdf_pages(path);
    if (!pages.ok()) return std::move(pages).error();
    // Sized once rather than grown by doubling beside the pages (up to three
    // times the text at once), and each page let go once joined.
    size_t total = 0;
    for (const std::string& page : *pages) total += page.size() + 2;
    std::string out;
    out.reserve(total);
    for (std::string& page : *pages) {
      out += page;
      out += "\n\n";
      std::string().swap(page);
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
