/*
 * Turns a PDF into one UTF-8 string per page through the PDFium binding it is given.
 * extract_pdf_text passes the process's own binding to extract_pdf_pages, which asks
 * extract_pdf_page_range for the whole document; PDFium fetches the file's bytes back through
 * pdf_read_block. Document, page and text page each sit in a guard as soon as they are opened, so
 * a return at any point closes them in reverse order. One page that fails to load fails the whole
 * request, and the texts gathered before it are dropped.
 */
#include "src/zhextractor/pdf_text.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "engine/common/text_forms.h"
#include "src/main/logging.h"
#include "src/zhextractor/file_read.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {

std::string_view pdfium_error_name(unsigned long code) {
  switch (code) {
    case 0: return "success";
    case 1: return "unknown error";
    case 2: return "file not found or could not be opened";
    case 3: return "not a PDF or corrupted";
    case 4: return "password required or incorrect";
    case 5: return "unsupported security scheme";
    case 6: return "page not found or content error";
    default: return "unknown error code";
  }
}

// PDFium takes nonzero as success and 0 as failure, and it expects the whole block. pread may
// deliver less than was asked, so the loop goes on from `done`; a signal only repeats the call,
// while a read error or the end of the file before `size` bytes fails the block.
int pdf_read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  const int fd = *static_cast<const int*>(param);
  unsigned long done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<unsigned long>(n);
  }
  return 1;
}

namespace {

// UTF-16 code units to UTF-8, each unpaired surrogate as U+FFFD.
std::string utf16_to_utf8(const unsigned short* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = units[i];
    // A high surrogate joins only with a low one right after it, and the bound on i + 1 keeps a
    // high one at the very end from reading past the units. D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, and the extra ++i skips the half already used.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

}  // namespace

Extracted<std::vector<std::string>> extract_pdf_pages(const quillon::Result<const PdfLibrary*, std::string>& library,
                                                      const std::filesystem::path& path, std::stop_token stop) {
  logging::info(logging::kTargetZhExtractor, "Parsing PDF: {}...", quillon::path_plain(path));
  // UINT32_MAX stands for all pages: the range is cut to the document's page count.
  auto all = extract_pdf_page_range(library, path, 0, UINT32_MAX, std::move(stop));
  if (!all.ok()) return std::move(all).error();
  return std::move(all->pages);
}

Extracted<PdfPageRange> extract_pdf_page_range(const quillon::Result<const PdfLibrary*, std::string>& library,
                                               const std::filesystem::path& path, uint32_t first, uint32_t count,
                                               std::stop_token stop) {
  const std::string shown = quillon::path_plain(path);
  // The library reads the file through the block callback, so the whole-file
  // size limit does not apply; the text it yields is bounded instead.
  auto file = RegularFile::open(path, UINT64_MAX);
  // The file is checked before the library, so a missing file reports its own cause even when no
  // library is loaded.
  if (!file.ok()) return pdf_open_error(shown, file.error().io.to_string());
  if (!library.ok()) return pdf_open_error(shown, "PDF library not loaded: " + library.error());
  const PdfLibrary& pdf = **library;

  // PDFium keeps reading through `access` while pages load, so `file`, `fd` and `access` must
  // outlive the document. They are declared before its guard and therefore go after it has closed.
  int fd = file->fd();
  pdfium::FPDF_FILEACCESS access{static_cast<unsigned long>(file->size()), pdf_read_block, &fd};
  pdfium::FPDF_DOCUMENT document = pdf.call(&PdfiumFunctions::FPDF_LoadCustomDocument, &access, "");
  if (!document) {
    const unsigned long code = pdf.call(&PdfiumFunctions::FPDF_GetLastError);
    return pdf_open_error(shown, fmt::format("PDFium error {}: {}", code, pdfium_error_name(code)));
  }
  const auto close_document = [&pdf](pdfium::FPDF_DOCUMENT d) { pdf.call(&PdfiumFunctions::FPDF_CloseDocument, d); };
  std::unique_ptr<std::remove_pointer_t<pdfium::FPDF_DOCUMENT>, decltype(close_document)> document_guard(
      document, close_document);

  PdfPageRange range;
  uint64_t total = 0;
  const int page_count = pdf.call(&PdfiumFunctions::FPDF_GetPageCount, document);
  range.page_count = static_cast<uint32_t>(std::max(page_count, 0));
  // The sum is made in 64 bits, so first + count cannot wrap. With 6 pages, first 4 and count 10
  // end at 6 and read indexes 4 and 5; first 9 is pulled back to 6 and yields no pages, which is a
  // success.
  const int64_t end = std::min<int64_t>(range.page_count, int64_t{first} + count);
  for (int index = static_cast<int>(std::min<int64_t>(first, end)); index < end; ++index) {
    // Each page holds the library for a while, and a long document for
    // long: a call-off is looked at between pages.
    if (stop.stop_requested()) return pdf_open_error(shown, "the extraction was called off");
    pdfium::FPDF_PAGE page = pdf.call(&PdfiumFunctions::FPDF_LoadPage, document, index);
    // Indexes start at 0, but messages number pages from 1 in the whole document, not within the
    // range.
    if (!page) return ExtractionError(fmt::format("PDF error: page {} could not be loaded", index + 1));
    const auto close_page = [&pdf](pdfium::FPDF_PAGE p) { pdf.call(&PdfiumFunctions::FPDF_ClosePage, p); };
    std::unique_ptr<std::remove_pointer_t<pdfium::FPDF_PAGE>, decltype(close_page)> page_guard(page, close_page);

    pdfium::FPDF_TEXTPAGE text_page = pdf.call(&PdfiumFunctions::FPDFText_LoadPage, page);
    if (!text_page) return ExtractionError(fmt::format("PDF error: the text of page {} could not be loaded", index + 1));
    const auto close_text = [&pdf](pdfium::FPDF_TEXTPAGE t) { pdf.call(&PdfiumFunctions::FPDFText_ClosePage, t); };
    std::unique_ptr<std::remove_pointer_t<pdfium::FPDF_TEXTPAGE>, decltype(close_text)> text_guard(text_page,
                                                                                                    close_text);
    std::string text;
    const int chars = pdf.call(&PdfiumFunctions::FPDFText_CountChars, text_page);
    if (chars > 0) {
      // FPDFText_GetText adds a terminating zero and counts it in its result. For "Hello", chars
      // is 5, the buffer holds 6, written is 6 and 5 units are converted. A count of zero or an
      // error leaves the page's text empty, yet the page keeps its place in the list.
      std::vector<unsigned short> buffer(static_cast<size_t>(chars) + 1, 0);
      const int written = pdf.call(&PdfiumFunctions::FPDFText_GetText, text_page, 0, chars, buffer.data());
      if (written >= 1) {
        text = utf16_to_utf8(buffer.data(), std::min<size_t>(static_cast<size_t>(written) - 1, buffer.size()));
      }
    }
    // The 2 covers the two newlines that follow each page when the texts are joined, so even empty
    // pages count towards the limit.
    total += text.size() + 2;
    if (total > kMaxTextBytes) return text_too_large_error();
    range.pages.push_back(std::move(text));
  }
  return range;
}

Extracted<std::vector<std::string>> extract_pdf_text(const std::filesystem::path& path, std::stop_token stop) {
  return extract_pdf_pages(pdf::library(), path, std::move(stop));
}

}  // namespace nimbat::zhextractor
