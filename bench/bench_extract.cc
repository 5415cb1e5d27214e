// Text extraction by format over real documents, beside Debian's
// command-line converters on the same files in the same run, all as Google
// Benchmark bytes processed (document bytes per second), so the columns
// compare directly:
//   - Extract/<format>: zhextractor::extract_text over every file of the
//     format, one after the other on one thread;
//   - Convert/<format>/<tool>: the converter started once per file with its
//     output thrown away (process start included: that is how a converter
//     is used on a folder of documents).
// Converters: pdftotext (poppler-utils) for PDF; docx2txt and LibreOffice's
// "soffice --cat" for Word; xlsx2csv and "soffice --cat" for Excel. A
// converter that is not installed is left out. Debian has no command-line
// converter for PowerPoint text.
//
// Documents: every file under BENCH_DOCS_DIR (by extension), else the
// folder that bench/prepare_bench_docs.sh fills, bench/data/docs. The PDF
// library is loaded from NIMBAT_PDFIUM_DIR, else from this program's folder,
// as the application does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/main/pdf_library.h"
#include "src/zhextractor/zhextractor.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Files {
  std::vector<fs::path> paths;
  int64_t bytes = 0;
};

std::map<std::string, Files> collect(const fs::path& root) {
  std::map<std::string, Files> by_format;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string ext = it->path().extension().string();
    if (ext.empty()) continue;
    ext = ext.substr(1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "htm") ext = "html";
    Files& files = by_format[ext];
    files.paths.push_back(it->path());
    files.bytes += static_cast<int64_t>(it->file_size());
  }
  return by_format;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Runs the argument vector with stdout and stderr thrown away; true on exit 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Converter {
  std::string format;
  std::string name;
  std::string program;
  // The arguments around the file: before, then the file, then after.
  std::vector<std::string> before;
  std::vector<std::string> after;
};

std::vector<Converter> converters(const std::string& office_profile) {
  const std::vector<std::string> office = {"soffice", "--headless", "--norestore",
                                           "-env:UserInstallation=file://" + office_profile, "--cat"};
  return {
      {"pdf", "pdftotext", "pdftotext", {"pdftotext", "-q", "-enc", "UTF-8"}, {"-"}},
      {"docx", "docx2txt", "docx2txt", {"docx2txt"}, {"-"}},
      {"docx", "soffice", "soffice", office, {}},
      {"xlsx", "xlsx2csv", "xlsx2csv", {"xlsx2csv", "-a"}, {}},
      {"xlsx", "soffice", "soffice", office, {}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  fs::path root = fs::path(QUILLON_BENCH_DATA_DIR) / "docs";
  if (const char* dir = std::getenv("BENCH_DOCS_DIR")) root = dir;
  if (!fs::is_directory(root)) {
    std::fprintf(stderr, "bench_extract: no documents: set BENCH_DOCS_DIR or run bench/prepare_bench_docs.sh\n");
    return 1;
  }
  std::string pdfium_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  if (const char* dir = std::getenv("NIMBAT_PDFIUM_DIR")) pdfium_dir = dir;
  nimbat::pdf::set_pdfium_dir(pdfium_dir);
  const auto library = nimbat::pdf::library();
  if (!library.ok()) std::fprintf(stderr, "bench_extract: no PDF library (%s)\n", library.error().c_str());

  const auto by_format = collect(root);
  for (const auto& [format, files] : by_format) {
    if (format == "pdf" && !library.ok()) continue;
    benchmark::RegisterBenchmark(("Extract/" + format).c_str(), [&files = files](benchmark::State& state) {
      int64_t failures = 0;
      for (auto _ : state) {
        for (const auto& path : files.paths) {
          auto text = nimbat::zhextractor::extract_text(path);
          if (!text.ok()) ++failures;
          benchmark::DoNotOptimize(text);
        }
      }
      state.SetBytesProcessed(state.iterations() * files.bytes);
      state.counters["files"] = static_cast<double>(files.paths.size());
      state.counters["failures"] = static_cast<double>(failures);
    })->Unit(benchmark::kMillisecond)->UseRealTime();
  }

  const fs::path profile = fs::temp_directory_path() / "bench_extract_office_profile";
  for (const Converter& c : converters(profile.string())) {
    const auto found = by_format.find(c.format);
    if (found == by_format.end() || !on_path(c.program)) continue;
    const Files& files = found->second;
    benchmark::RegisterBenchmark(("Convert/" + c.format + "/" + c.name).c_str(),
                                 [&files, c](benchmark::State& state) {
                                   int64_t failures = 0;
                                   for (auto _ : state) {
                                     for (const auto& path : files.paths) {
                                       std::vector<std::string> args = c.before;
                                       args.push_back(path.string());
                                       args.insert(args.end(), c.after.begin(), c.after.end());
                                       if (!run(args)) ++failures;
                                     }
                                   }
                                   state.SetBytesProcessed(state.iterations() * files.bytes);
                                   state.counters["files"] = static_cast<double>(files.paths.size());
                                   state.counters["failures"] = static_cast<double>(failures);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(c.name == "soffice" ? 1 : 3);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(profile, ec);
  return 0;
}
