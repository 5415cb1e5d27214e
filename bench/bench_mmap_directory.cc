// What the memory-mapped directory costs its readers, in a folder of 64
// files of 64 KiB:
//   - ReadMapped: every byte of a live map summed (reads only: no check of
//     any kind runs per read);
//   - MapReadRelease: a file mapped, one byte of each page read, the map
//     released: a map's whole life, with its registration for the SIGBUS
//     handler;
//   - CutShortCheck: the question a search asks of each index after its
//     reads (were files cut short under the maps?), with 8, 24 and 64 live
//     maps.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/directory/mmap_directory.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 64;
constexpr size_t kFileBytes = 64 * 1024;

// The folder, made on first use and removed at exit; never destroyed, so
// that the removal can still name it.
fs::path* g_folder = nullptr;

void remove_folder() {
  std::error_code ec;
  fs::remove_all(*g_folder, ec);
}

const fs::path& folder() {
  if (g_folder != nullptr) return *g_folder;
  std::string name = (fs::temp_directory_path() / "bench-mmap-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  g_folder = new fs::path(name);
  std::atexit(remove_folder);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream out(*g_folder / ("f" + std::to_string(i)), std::ios::binary);
    out << std::string(kFileBytes, 'x');
  }
  return *g_folder;
}

const OwnedBytes& bytes_of(const SharedFileHandle& handle) { return static_cast<const OwnedBytes&>(*handle); }

void ReadMapped(benchmark::State& state) {
  const MmapDirectory dir = MmapDirectory::open(folder()).value();
  const SharedFileHandle handle = dir.get_file_handle("f0").value();
  const OwnedBytes& bytes = bytes_of(handle);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.len(); ++i) sum += bytes.data()[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.len()));
}
BENCHMARK(ReadMapped);

void MapReadRelease(benchmark::State& state) {
  const MmapDirectory dir = MmapDirectory::open(folder()).value();
  int next = 0;
  for (auto _ : state) {
    const SharedFileHandle handle = dir.get_file_handle("f" + std::to_string(next++ % kFiles)).value();
    const OwnedBytes& bytes = bytes_of(handle);
    unsigned sum = 0;
    for (size_t i = 0; i < bytes.len(); i += 4096) sum += bytes.data()[i];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(MapReadRelease);

void CutShortCheck(benchmark::State& state) {
  const MmapDirectory dir = MmapDirectory::open(folder()).value();
  std::vector<SharedFileHandle> held;
  for (int i = 0; i < state.range(0); ++i) held.push_back(dir.get_file_handle("f" + std::to_string(i)).value());
  for (auto _ : state) benchmark::DoNotOptimize(cut_short_damage(dir));
}
BENCHMARK(CutShortCheck)->Arg(8)->Arg(24)->Arg(64);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
