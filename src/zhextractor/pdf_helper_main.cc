// nimbat-pdf-text: reads the text of PDF documents for the folder indexer in
// a process of its own (see pdf_helper.h). Started by the indexer with the
// folder of the PDF library and the bytes of address space it may take as
// its arguments, and its socket as standard input and output.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "src/main/pdf_library.h"
#include "src/zhextractor/pdf_helper.h"

int main(int argc, char** argv) {
  // Bounded before the library is loaded, or not run at all.
  uint64_t memory_bytes = nimbat::zhextractor::kPdfHelperMemoryBytes;
  if (argc >= 3) {
    const char* end = argv[2] + std::strlen(argv[2]);
    const auto parsed = std::from_chars(argv[2], end, memory_bytes);
    if (parsed.ec != std::errc() || parsed.ptr != end) return 2;
  }
  if (!nimbat::zhextractor::limit_helper_memory(memory_bytes)) return 1;
  if (argc >= 2) nimbat::pdf::set_pdfium_dir(argv[1]);
  // Answers go to the socket only: whatever else writes to standard output
  // (the library's own diagnostics) lands on standard error instead.
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  return nimbat::zhextractor::serve_pdf_requests(STDIN_FILENO, out);
}
