// PDF page texts through a given PDF library binding (the process's own, or
// a stand-in in tests). Every library call holds the binding's process-wide
// lock for that one call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "src/main/pdf_library.h"
#include "src/zhextractor/extraction_error.h"

namespace nimbat::zhextractor {

Extracted<std::vector<std::string>> extract_pdf_pages(const quillon::Result<const PdfLibrary*, std::string>& library,
                                                      std::string_view path);

}  // namespace nimbat::zhextractor
