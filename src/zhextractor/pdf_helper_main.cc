// nimbat-pdf-text: reads the text of PDF documents for the folder indexer in
// a process of its own (see pdf_helper.h). Started by the indexer with the
// folder of the PDF library as its one argument, and its socket as standard
// input and output.
#include <unistd.h>

#include "src/main/pdf_library.h"
#include "src/zhextractor/pdf_helper.h"

int main(int argc, char** argv) {
  if (argc >= 2) nimbat::pdf::set_pdfium_dir(argv[1]);
  // Answers go to the socket only: whatever else writes to standard output
  // (the library's own diagnostics) lands on standard error instead.
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  return nimbat::zhextractor::serve_pdf_requests(STDIN_FILENO, out);
}
