// bench_app_index DIR INDEX [--pdf-in-process]
//
// Builds the application's index of the folder DIR into the folder INDEX
// exactly as the application does (the same scan, text extraction with its
// threads and PDF helper processes, schema and writer settings) and prints
// one JSON object: wall time, files, document bytes and MB/s (MB = 2^20
// bytes), extracted text bytes, index size, peak memory of this process, of
// the largest PDF helper and of both together (the resident memory of this
// process and of its live helpers, summed, sampled every 20 ms), and where
// the build thread's time went.
//
// INDEX must be absent, empty, or hold an index from an earlier run (which
// is replaced: every run is a full build). --pdf-in-process reads PDFs in
// this process, one library call at a time, as a build without the helper
// program would.
//
// bench_app_index --check INDEX [--cold] instead runs the check the program
// makes of every index at each start (every file read against its
// checksum, the segments opened and their document counts compared) on the
// index in INDEX, and prints one JSON object: wall and CPU seconds, the
// bytes of the index, and the bytes read from storage (/proc/self/io). With
// --cold the index's files are dropped from the page cache first, as far as
// the kernel lets an unprivileged program (pages no other program maps).
//
// The PDF library is taken from NIMBAT_PDFIUM_DIR, else from this program's
// folder, else by its bare name. The build's warnings (files that could not
// be extracted or read, stored texts cut) go to standard error, one a line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "engine/common/channel.h"
#include "engine/common/text_forms.h"
#include "engine/common/thread.h"
#include "engine/json/json_writer.h"
#include "src/indexer/build.h"
#include "src/indexer/index_check.h"
#include "src/indexer/manifest.h"
#include "src/indexer/scan.h"
#include "src/main/logging.h"
#include "src/main/pdf_library.h"
#include "src/zhextractor/pdf_helper.h"

namespace fs = std::filesystem;

namespace {

uint64_t tree_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) total += it->file_size(entry_ec);
  }
  return total;
}

// The build's WARN and ERROR records, to standard error.
class WarningsToStderr : public nimbat::logging::Sink {
 public:
  bool enabled(nimbat::LogLevel level) const override { return level >= nimbat::LogLevel::kWarn; }
  void record(nimbat::LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(nimbat::logging::level_text(level)).c_str(),
                 static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()), message.data());
  }

 private:
  std::mutex mutex_;
};

double peak_mb(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Resident bytes of process `pid` (from its /proc stat line) when its
// parent is `parent`, else 0.
uint64_t child_resident_bytes(const char* pid, pid_t parent) {
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // After the command name (which may hold spaces and parentheses): the
  // state, then numbers, the parent's id first and the resident pages 21st.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  const char* p = line.c_str() + close + 1;
  char state = 0;
  int at = 0;
  if (std::sscanf(p, " %c%n", &state, &at) != 1) return 0;
  p += at;
  long fields[21] = {};
  for (long& field : fields) {
    if (std::sscanf(p, " %ld%n", &field, &at) != 1) return 0;
    p += at;
  }
  if (fields[0] != parent) return 0;
  return static_cast<uint64_t>(std::max(fields[20], 0L)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// This process's resident bytes plus those of its children (the PDF
// helpers), now.
uint64_t resident_with_children() {
  uint64_t total = 0;
  {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    if (statm >> size >> resident) total += resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return total;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    total += child_resident_bytes(entry->d_name, self);
  }
  ::closedir(proc);
  return total;
}

// The highest resident_with_children seen from construction to stop_mb.
class CombinedPeak {
 public:
  CombinedPeak() {
    auto started = quillon::spawn_thread("peak-sampler", [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        lock.unlock();
        const uint64_t now = resident_with_children();
        lock.lock();
        peak_ = std::max(peak_, now);
        if (stop_) return;
        wake_.wait_for(lock, std::chrono::milliseconds(20));
      }
    });
    if (started.ok()) thread_ = std::move(started).value();
  }
  // Stops sampling (after one last sample); the peak in MiB.
  double stop_mb() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return static_cast<double>(peak_) / (1 << 20);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t peak_ = 0;
  quillon::JoinHandle thread_;
};

int usage() {
  std::fprintf(stderr, "usage: bench_app_index DIR INDEX [--pdf-in-process]\n"
                       "       bench_app_index --check INDEX [--cold]\n");
  return 2;
}

// The bytes this process has had read from storage.
uint64_t storage_read_bytes() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  char line[128];
  unsigned long long bytes = 0;
  while (std::fgets(line, sizeof line, io) != nullptr) {
    if (std::sscanf(line, "read_bytes: %llu", &bytes) == 1) break;
  }
  std::fclose(io);
  return bytes;
}

double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void drop_from_page_cache(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

int run_check(const fs::path& index_dir, bool cold) {
  if (cold) drop_from_page_cache(index_dir);
  const uint64_t read_before = storage_read_bytes();
  const double cpu_before = cpu_seconds();
  const std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  const nimbat::indexer::IndexCheck check = nimbat::indexer::check_index(index_dir, stop);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  const uint64_t read = storage_read_bytes() - read_before;
  if (check.outcome != nimbat::indexer::IndexCheck::Outcome::kSound) {
    std::fprintf(stderr, "bench_app_index: the index is not sound: %s\n", check.reason.c_str());
    return 1;
  }
  const uint64_t bytes = tree_bytes(index_dir);
  std::printf("{\"index_bytes\": %llu, \"cold\": %s, \"wall_s\": %.3f, \"cpu_s\": %.3f, \"storage_read_bytes\": %llu, "
              "\"mb_per_s\": %.1f}\n",
              static_cast<unsigned long long>(bytes), cold ? "true" : "false", wall, cpu,
              static_cast<unsigned long long>(read), static_cast<double>(bytes) / (1 << 20) / wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--check") {
    if (argc > 4 || (argc == 4 && std::string(argv[3]) != "--cold")) return usage();
    return run_check(argv[2], argc == 4);
  }
  if (argc < 3 || argc > 4) return usage();
  const std::string folder = argv[1];
  const fs::path index_dir = argv[2];
  const bool pdf_in_process = argc == 4 && std::string(argv[3]) == "--pdf-in-process";
  if (argc == 4 && !pdf_in_process) return usage();

  // A full build replaces the index folder: never a folder that holds
  // something else.
  std::error_code ec;
  if (fs::exists(index_dir, ec) && !fs::is_empty(index_dir, ec) && !fs::exists(index_dir / "meta.json", ec)) {
    std::fprintf(stderr, "bench_app_index: %s is not empty and holds no index\n", index_dir.c_str());
    return 2;
  }
  fs::remove(index_dir / nimbat::indexer::kManifestFile, ec);

  if (const char* dir = std::getenv("NIMBAT_PDFIUM_DIR")) {
    nimbat::pdf::set_pdfium_dir(dir);
  } else {
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) nimbat::pdf::set_pdfium_dir(exe.parent_path().string());
  }
  const bool have_pdf = nimbat::pdf::library().ok();
  nimbat::zhextractor::set_pdf_helper_program(pdf_in_process ? fs::path("/nonexistent") : fs::path(NIMBAT_PDF_HELPER));

  nimbat::logging::install_sink(std::make_shared<WarningsToStderr>());
  uint64_t bytes = 0;
  {
    const auto scan = nimbat::indexer::scan_folder_checked(folder, false, {index_dir});
    for (size_t i = 0; i < scan.files.size(); ++i) bytes += scan.files.file_size(i);
  }

  auto [tx, rx] = quillon::unbounded_channel<nimbat::IndexEvent>();
  // The events are taken as they come, as the main window takes them.
  uint64_t files = 0;
  auto receiver = std::make_shared<quillon::Receiver<nimbat::IndexEvent>>(std::move(rx));
  auto events = quillon::spawn_thread("events", [&files, receiver] {
    while (auto event = receiver->recv()) {
      if (const auto* done = std::get_if<nimbat::index_event::Done>(&*event)) files = done->info.file_count;
    }
  });
  if (!events.ok()) {
    std::fprintf(stderr, "bench_app_index: no thread for the events\n");
    return 1;
  }
  nimbat::indexer::BuildStats stats;
  CombinedPeak combined;
  const auto start = std::chrono::steady_clock::now();
  auto built = nimbat::indexer::build_index_in(folder, "bench", "bench", index_dir, {index_dir}, tx, false, &stats);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double combined_peak_mb = combined.stop_mb();
  tx = {};
  events->join();
  if (!built.ok()) {
    std::fprintf(stderr, "bench_app_index: %s\n", built.error().c_str());
    return 1;
  }
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::string folder_json;
  quillon::append_json_string(folder_json, quillon::lossy_utf8(folder));
  std::printf(
      "{\"folder\": %s, \"files\": %llu, \"bytes\": %llu, \"text_bytes\": %llu, \"wall_s\": %.3f, "
      "\"mb_per_s\": %.2f, \"index_bytes\": %llu, \"peak_rss_mb\": %.1f, \"pdf_helper_peak_rss_mb\": %.1f, "
      "\"with_helpers_peak_rss_mb\": %.1f, "
      "\"pdf\": \"%s\", \"time\": {\"scan_s\": %.3f, \"open_s\": %.3f, \"extract_wait_s\": %.3f, \"add_s\": %.3f, "
      "\"commit_s\": %.3f, \"release_s\": %.3f}}\n",
      folder_json.c_str(), static_cast<unsigned long long>(files),
      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(stats.text_bytes), wall, mb / wall,
      static_cast<unsigned long long>(tree_bytes(index_dir)), peak_mb(RUSAGE_SELF), peak_mb(RUSAGE_CHILDREN),
      combined_peak_mb,
      !have_pdf ? "none" : pdf_in_process ? "in-process" : "helpers", stats.scan_s, stats.open_s,
      stats.extract_wait_s, stats.add_s, stats.commit_s, stats.release_s);
  return 0;
}
