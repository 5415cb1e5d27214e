// PDF page texts through a given PDF library binding (the process's own, or
// a stand-in in tests). Every library call holds the binding's process-wide
// lock for that one call.
#pragma once

#include <filesystem>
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

Extracted<std::vector<std::string>> extract_pdf_pages(const quillon::Result<const PdfLibrary*, std::string>& library,
                                                      const std::filesystem::path& path);

}  // namespace nimbat::zhextractor
