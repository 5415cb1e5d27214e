/*
 * Holds both ends of the exchange with a PDF helper. The parent spawns the program with one end of
 * a socket pair as its standard input and output, writes a request and reads the answer field by
 * field; the helper's loop reads the request, runs the reader and sends the encoded result. The
 * two sides share no description of the fields, so a change to one needs the same change in the
 * other. A broken exchange makes the parent kill the helper, because leftover bytes would be taken
 * for the next answer, while an error reported by the reader leaves it running.
 */
#include "src/zhextractor/pdf_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/common/io_error.h"
#include "engine/common/little_endian.h"
#include "engine/common/text_forms.h"
#include "src/main/logging.h"
#include "src/main/ui_state.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/zhextractor.h"

extern char** environ;

namespace nimbat::zhextractor {

namespace {

std::mutex g_program_mutex;
// Guarded by g_program_mutex. Unset or empty, it makes pdf_helper_program() look beside the
// running executable.
std::optional<std::filesystem::path> g_program;

// Writes all of `bytes`; false when the peer is gone. Never raises SIGPIPE
// on a socket.
bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A pipe or file refuses send(), so the same bytes go through write(). This stands before the
    // EINTR test so that an interrupted write is retried too.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

using Deadline = PdfHelper::Deadline;

// Waits until `fd` can be read or `deadline` passes; false on the deadline.
bool wait_readable(int fd, Deadline deadline) {
  // Without a deadline there is nothing to time: the read itself blocks.
  if (deadline == Deadline::max()) return true;
  for (;;) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value within poll's int. A deadline 150 s away takes waits of 60, 60 and
    // 30 s.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read reports it
  }
}

// Reads exactly `size` bytes into `out`; false at an early end, an error or
// the deadline.
bool read_exact(int fd, void* out, size_t size, Deadline deadline = Deadline::max()) {
  auto* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    // The deadline is a fixed point in time, so a peer that sends byte by byte gains no extra
    // time. A size of 0 succeeds without touching the descriptor.
    if (!wait_readable(fd, deadline)) return false;
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

template <class T>
bool read_le(int fd, T* value, Deadline deadline = Deadline::max()) {
  uint8_t bytes[sizeof(T)];
  if (!read_exact(fd, bytes, sizeof(T), deadline)) return false;
  *value = static_cast<T>(quillon::get_le(bytes, sizeof(T)));
  return true;
}

// A text of at most `limit` bytes, its u64 length first.
bool read_text(int fd, uint64_t limit, std::string* out, Deadline deadline = Deadline::max()) {
  uint64_t length = 0;
  // The length is checked before the resize, so a senseless one allocates nothing.
  if (!read_le(fd, &length, deadline) || length > limit) return false;
  out->resize(length);
  return read_exact(fd, out->data(), length, deadline);
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  quillon::put_u64_le(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// One page "abc" of a ten-page document takes 1 + 4 + 4 + 8 + 3 = 20 bytes: kind, page count,
// pages sent, length, text.
std::vector<uint8_t> encode_response(const Extracted<PdfPageRange>& result) {
  std::vector<uint8_t> out;
  if (result.ok()) {
    out.push_back(0);
    quillon::put_u32_le(out, result->page_count);
    quillon::put_u32_le(out, static_cast<uint32_t>(result->pages.size()));
    for (const std::string& page : result->pages) put_text(out, page);
  } else {
    out.push_back(1);
    put_text(out, result.error().text());
    // The flag tells a missing cause from an empty one; the cause's length is sent in both cases.
    out.push_back(result.error().cause() ? 1 : 0);
    put_text(out, result.error().cause().value_or(""));
  }
  return out;
}

ExtractionError helper_failed(const std::filesystem::path& path, std::string cause) {
  return pdf_open_error(quillon::path_plain(path), std::move(cause));
}

}  // namespace

void set_pdf_helper_program(std::filesystem::path program) {
  std::lock_guard<std::mutex> lock(g_program_mutex);
  g_program = std::move(program);
}

std::optional<std::filesystem::path> pdf_helper_program() {
  std::filesystem::path program;
  {
    // The lock covers only the copy; the file system is asked without it.
    std::lock_guard<std::mutex> lock(g_program_mutex);
    if (g_program) program = *g_program;
  }
  if (program.empty()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    program = exe.parent_path() / kPdfHelperProgram;
  }
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

quillon::Result<std::unique_ptr<PdfHelper>, std::string> PdfHelper::start(const std::filesystem::path& program,
                                                                         const std::string& pdfium_dir,
                                                                         uint64_t memory_bytes) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile, where a copy would hold
  // the connection open. The duplicates made below lose the flag, so the helper keeps its own.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return quillon::Err(quillon::IoError::last_os_error().to_string());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Nothing else of this process reaches the helper.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // argv takes pointers to mutable characters, so these copies must live until the spawn returns.
  std::string program_text = program.native();
  std::string dir_text = pdfium_dir;
  std::string memory_text = std::to_string(memory_bytes);
  char* argv[] = {program_text.data(), dir_text.data(), memory_text.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  // The parent's copy of the helper's end goes too: while it stayed open, a helper's death would
  // not show as an end of stream on fds[0].
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    ::close(fds[0]);
    return quillon::Err(quillon::IoError::from_os(spawned).to_string());
  }
  return std::unique_ptr<PdfHelper>(new PdfHelper(pid, fds[0]));
}

PdfHelper::~PdfHelper() { stop(); }

void PdfHelper::interrupt() {
  std::lock_guard<std::mutex> lock(process_mutex_);
  // Only the process is touched, since fd_ belongs to the owning thread. The death ends that
  // thread's read, and pid_ stays set until stop() reaps it.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// Can run twice, after a failed request and again in the destructor; the -1 values make the second
// call do nothing.
void PdfHelper::stop() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::lock_guard<std::mutex> lock(process_mutex_);
  if (pid_ > 0) {
    // The helper keeps nothing worth finishing: a document it is still
    // reading belongs to a build that has given up on it.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

Extracted<std::vector<std::string>> PdfHelper::extract(const std::filesystem::path& path, Deadline deadline) {
  logging::info(logging::kTargetZhExtractor, "Parsing PDF: {}...", quillon::path_plain(path));
  auto all = extract_range(path, 0, UINT32_MAX, deadline);
  if (!all.ok()) return std::move(all).error();
  return std::move(all->pages);
}

Extracted<PdfPageRange> PdfHelper::extract_range(const std::filesystem::path& path, uint32_t first, uint32_t count,
                                                 Deadline deadline) {
  if (!alive()) return helper_failed(path, "the PDF reader process has stopped");
  std::vector<uint8_t> request;
  // Sent with each request, so a change of language reaches a running helper with its next
  // document.
  request.push_back(UI_LANGUAGE.load(std::memory_order_relaxed));
  const std::string& raw = path.native();
  quillon::put_u32_le(request, static_cast<uint32_t>(raw.size()));
  request.insert(request.end(), raw.begin(), raw.end());
  quillon::put_u32_le(request, first);
  quillon::put_u32_le(request, count);

  // A read that fails past the deadline failed because of it.
  const auto broken = [&](std::string why) {
    if (deadline != Deadline::max() && std::chrono::steady_clock::now() >= deadline) {
      why = "the PDF reader process did not answer within the time limit";
    }
    stop();
    return helper_failed(path, std::move(why));
  };
  // The length was cut to 32 bits above, so a longer path is refused before any byte is sent.
  if (raw.size() > UINT32_MAX || !write_all(fd_, request)) return broken("the PDF reader process has stopped");
  uint8_t kind = 0;
  if (!read_exact(fd_, &kind, 1, deadline)) {
    return broken("the PDF reader process stopped while reading the document");
  }
  if (kind == 0) {
    PdfPageRange range;
    uint32_t sent = 0;
    if (!read_le(fd_, &range.page_count, deadline) || !read_le(fd_, &sent, deadline)) {
      return broken("the PDF reader process stopped while reading the document");
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < sent; ++i) {
      std::string page;
      // The limit covers all pages together: after pages of 300 and 200 bytes, the next may take
      // kMaxTextBytes - 500. The min keeps the unsigned subtraction from wrapping.
      if (!read_text(fd_, kMaxTextBytes - std::min(total, kMaxTextBytes), &page, deadline)) {
        return broken("the PDF reader process sent a broken answer");
      }
      total += page.size();
      range.pages.push_back(std::move(page));
    }
    return range;
  }
  if (kind != 1) return broken("the PDF reader process sent a broken answer");
  std::string text;
  std::string cause;
  uint8_t has_cause = 0;
  // The cause is read even when the flag is 0, as its length is sent regardless; left unread,
  // those 8 bytes would begin the next answer. Each text may take 1,048,576 bytes.
  if (!read_text(fd_, 1 << 20, &text, deadline) || !read_exact(fd_, &has_cause, 1, deadline) ||
      !read_text(fd_, 1 << 20, &cause, deadline)) {
    return broken("the PDF reader process sent a broken answer");
  }
  // The answer has been read to its end, so the helper stays usable for the next document.
  return ExtractionError(std::move(text), has_cause ? std::optional<std::string>(std::move(cause)) : std::nullopt);
}

// GCC reports AddressSanitizer by a macro, Clang through __has_feature. The nested #if keeps that
// call from preprocessors that cannot parse it.
bool helper_memory_limit_applies() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

bool limit_helper_memory(uint64_t bytes) {
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return false;
  // Comes after the core dump limit, which is wanted even where the address space stays unbounded.
  if (!helper_memory_limit_applies()) return true;
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0) return false;
  // A lower limit set from outside stays; the hard limit is never raised.
  const rlim_t wanted = static_cast<rlim_t>(bytes);
  // Only the soft limit changes. With 2 GiB wanted, a soft limit of 4 GiB drops to 2 and one of 1
  // GiB stays; an unlimited value is the largest number and loses to `wanted`.
  space.rlim_cur = std::min({space.rlim_cur, space.rlim_max, wanted});
  return ::setrlimit(RLIMIT_AS, &space) == 0;
}

int serve_pdf_requests(int in, int out) {
  for (;;) {
    uint8_t language = 0;
    // An end here falls between two requests and counts as clean; an end inside a request returns
    // 1.
    if (!read_exact(in, &language, 1)) return 0;
    uint32_t length = 0;
    if (!read_le(in, &length)) return 1;
    std::string path(length, '\0');
    uint32_t first = 0;
    uint32_t count = 0;
    if (!read_exact(in, path.data(), length) || !read_le(in, &first) || !read_le(in, &count)) return 1;
    // Set before the reader runs, so that its messages can follow the requester's language.
    UI_LANGUAGE.store(language, std::memory_order_relaxed);
    const auto pages = extract_pdf_page_range(pdf::library(), std::filesystem::path(path), first, count);
    // The answer is built whole before its first byte leaves, so the parent's wait for the kind
    // byte spans the entire reading. A reader's error is an answer too and does not end the loop.
    if (!write_all(out, encode_response(pages))) return 1;
  }
}

}  // namespace nimbat::zhextractor
