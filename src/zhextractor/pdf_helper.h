// PDF text in helper processes.
//
// The PDF library is not thread-safe, so inside one process every call into
// it holds one lock and PDFs are read one page call at a time. A folder
// build reads many PDFs; it hands them to helper processes, each running the
// program "nimbat-pdf-text" with a library of its own, so several PDFs are
// read at once. The helper runs the same reader (extract_pdf_pages over the
// same library file) and sends back exactly what it gives, so the text is
// the same as in-process; a helper that dies on a document costs that
// document its text, not the application.
//
// A large document's pages can be spread over several helpers: a request
// names a range of pages, and the answer gives the document's page count
// with the texts of the pages in the range.
//
// Protocol over a stream socket (integers little-endian):
//   request   u8 interface language, u32 path length, the raw path bytes,
//             u32 first page, u32 number of pages (0xFFFFFFFF: all)
//   response  u8 0, u32 the document's page count, u32 pages sent, per page
//             u64 length and the UTF-8 text
//          or u8 1, u64 length and the error text, u8 has cause,
//             u64 length and the cause
// The helper ends when its socket closes.
//
// Every answer is awaited until a deadline at most: a helper that has not
// answered by then (a document that keeps the library busy for good) is
// killed, and the document fails as it does when the helper dies.
//
// Memory: a helper bounds its own address space (kPdfHelperMemoryBytes
// unless told otherwise) before it loads the library. A page that needs more
// makes an allocation fail, and the library ends the process: the document
// fails as it does when the helper dies, and the memory goes back to the
// system at once. Nothing else of the program shares the helper's limit.
//
// A PdfHelper belongs to one thread at a time (interrupt excepted);
// helpers are independent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "src/zhextractor/extraction_error.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/pdf_text.h"

namespace nimbat::zhextractor {

inline constexpr std::string_view kPdfHelperProgram = "nimbat-pdf-text";

// The helper program: the one set here, else "nimbat-pdf-text" beside the
// running program; nothing when there is no such executable file.
void set_pdf_helper_program(std::filesystem::path program);
std::optional<std::filesystem::path> pdf_helper_program();

class PdfHelper {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Starts `program` with the PDF library folder `pdfium_dir` (its first
  // place to look, as in this process), limited to `memory_bytes` of address
  // space; the OS error text when it cannot.
  static quillon::Result<std::unique_ptr<PdfHelper>, std::string> start(
      const std::filesystem::path& program, const std::string& pdfium_dir,
      uint64_t memory_bytes = kPdfHelperMemoryBytes);
  // Kills and reaps the process.
  ~PdfHelper();
  PdfHelper(const PdfHelper&) = delete;
  PdfHelper& operator=(const PdfHelper&) = delete;

  // The page texts of `path`, or the reader's error. When the helper dies,
  // answers nonsense or has not answered by `deadline`, the document fails
  // with "打开 PDF 失败: {path}" and the helper is killed, unusable from then
  // on (alive() is false).
  Extracted<std::vector<std::string>> extract(const std::filesystem::path& path, Deadline deadline = Deadline::max());
  // The texts of pages [first, first + count) with the page count, as
  // extract_pdf_page_range gives them; failures as for extract. Logs nothing.
  Extracted<PdfPageRange> extract_range(const std::filesystem::path& path, uint32_t first, uint32_t count,
                                        Deadline deadline = Deadline::max());
  bool alive() const { return fd_ >= 0; }
  // Any thread: kills the process, so that the request in hand fails at
  // once as it does when the helper dies (a build called off).
  void interrupt();

 private:
  PdfHelper(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  void stop();

  // Held while the process is killed or reaped: an interrupt never kills a
  // reaped process's id, which may be another's by then.
  std::mutex process_mutex_;
  pid_t pid_;
  int fd_;
};

// The helper's side: answers requests read from `in` on `out` until `in`
// ends. Returns 0 at a clean end, 1 when the socket fails.
int serve_pdf_requests(int in, int out);

// The helper's side, before anything else: bounds this process's address
// space to `bytes` (or to the lower limit already set) and turns off its
// core dumps, which a helper dying at its limit would otherwise leave at
// the size of the limit, holding the document's text. False when the limit
// cannot be set.
bool limit_helper_memory(uint64_t bytes);
// False where the address-space limit cannot work, and helpers run without
// it: under AddressSanitizer, whose shadow memory alone reserves terabytes.
bool helper_memory_limit_applies();

}  // namespace nimbat::zhextractor
