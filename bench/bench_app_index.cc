// bench_app_index DIR INDEX [--pdf-in-process]
//
// Builds the application's index of the folder DIR into the folder INDEX
// exactly as the application does (the same scan, text extraction with its
// threads and PDF helper processes, schema and writer settings) and prints
// one JSON object: wall time, files, document bytes and MB/s (MB = 2^20
// bytes), extracted text bytes, index size, peak memory of this process and
// of the largest PDF helper, and where the build thread's time went.
//
// INDEX must be absent, empty, or hold an index from an earlier run (which
// is replaced: every run is a full build). --pdf-in-process reads PDFs in
// this process, one library call at a time, as a build without the helper
// program would.
//
// The PDF library is taken from NIMBAT_PDFIUM_DIR, else from this program's
// folder, else by its bare name. The build's warnings (files that could not
// be extracted or read, stored texts cut) go to standard error, one a line.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/common/channel.h"
#include "engine/common/text_forms.h"
#include "engine/common/thread.h"
#include "engine/json/json_writer.h"
#include "src/indexer/build.h"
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

int usage() {
  std::fprintf(stderr, "usage: bench_app_index DIR INDEX [--pdf-in-process]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
  const auto start = std::chrono::steady_clock::now();
  auto built = nimbat::indexer::build_index_in(folder, "bench", "bench", index_dir, {index_dir}, tx, false, &stats);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
      "\"pdf\": \"%s\", \"time\": {\"scan_s\": %.3f, \"open_s\": %.3f, \"extract_wait_s\": %.3f, \"add_s\": %.3f, "
      "\"commit_s\": %.3f, \"release_s\": %.3f}}\n",
      folder_json.c_str(), static_cast<unsigned long long>(files),
      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(stats.text_bytes), wall, mb / wall,
      static_cast<unsigned long long>(tree_bytes(index_dir)), peak_mb(RUSAGE_SELF), peak_mb(RUSAGE_CHILDREN),
      !have_pdf ? "none" : pdf_in_process ? "in-process" : "helpers", stats.scan_s, stats.open_s,
      stats.extract_wait_s, stats.add_s, stats.commit_s, stats.release_s);
  return 0;
}
