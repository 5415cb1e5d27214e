// PDF page texts through a given PDF library binding (the process's own, or
// a stand-in in tests). Every library call holds the binding's process-wide
// lock for that one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "src/main/pdf_library.h"
#include "src/zhextractor/extraction_error.h"

namespace nimbat::zhextractor {

// The library's name for a FPDF_GetLastError code.
std::string_view pdfium_error_name(unsigned long code);
// The block reader of FPDF_FILEACCESS over the file descriptor `*param`.
int pdf_read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size);

// The page texts of `path`. A `stop` requested while the pages are read
// ends the reading before the next page: the document fails, opened as
// before (the build that asked for it is being called off).
Extracted<std::vector<std::string>> extract_pdf_pages(const quillon::Result<const PdfLibrary*, std::string>& library,
                                                      const std::filesystem::path& path, std::stop_token stop = {});

// Some pages of a document, with its page count.
struct PdfPageRange {
  uint32_t page_count = 0;
  // The texts of pages first, first + 1, ..., as many as were asked for and
  // the document has.
  std::vector<std::string> pages;
};

// The texts of pages [first, first + count) of `path`, read as
// extract_pdf_pages reads every page (the same texts and failures; a page
// failure names the page's number in the document); logs nothing. The pages
// of a large document can so be read by several processes at once.
Extracted<PdfPageRange> extract_pdf_page_range(const quillon::Result<const PdfLibrary*, std::string>& library,
                                               const std::filesystem::path& path, uint32_t first, uint32_t count,
                                               std::stop_token stop = {});

}  // namespace nimbat::zhextractor
