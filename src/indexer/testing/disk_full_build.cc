// Builds and updates a folder index on a small file system that fills up,
// for the disk-full test. It makes the file system itself: a 4 MiB tmpfs
// mounted in a mount namespace of its own (a user namespace too when not
// run as root).
//
//   nimbat_disk_full_build <documents folder> <work folder>
//
// For several amounts of free space left on the full file system, an update
// that adds large files either fits or fails with the disk-full error; the
// index then holds its last commit or the new one, never anything else; and
// once the space is back the next update leaves an index equal to a clean
// build. Exit 0 when all of that holds, 77 when no file system could be
// made here, another code (with a line on stderr) when a check fails.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/common/channel.h"
#include "src/indexer/build.h"
#include "src/indexer/testing/index_contents.h"

namespace {

namespace fs = std::filesystem;
using nimbat::indexer::testing_util::clean_build_contents;
using nimbat::indexer::testing_util::index_contents;

constexpr int kNoFileSystem = 77;

bool write_text(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

// A mount namespace of this process's own, where mounts stay private.
bool own_mount_namespace() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Fills the file system of `dir` up to `leave` free bytes with one file.
void fill(const fs::path& filler, uint64_t leave) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  const uint64_t size = fs::file_size(filler);
  ::truncate(filler.c_str(), static_cast<off_t>(size > leave ? size - leave : 0));
}

int fail(int code, const std::string& why) {
  ::fprintf(stderr, "%s\n", why.c_str());
  return code;
}

quillon::Result<void, std::string> build(const fs::path& folder, const fs::path& index_dir) {
  auto [tx, rx] = quillon::unbounded_channel<nimbat::IndexEvent>();
  return nimbat::indexer::build_index_in(folder.native(), "docs", "docs", index_dir, {}, tx, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // Before any thread exists: a user namespace wants a single thread.
  if (!own_mount_namespace()) return kNoFileSystem;
  const fs::path folder = argv[1];
  const fs::path small = fs::path(argv[2]) / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) return kNoFileSystem;
  const fs::path index_dir = small / "index";
  const fs::path filler = small / "filler";

  if (auto built = build(folder, index_dir); !built.ok()) return fail(3, "first build: " + built.error());
  int round = 0;
  for (const uint64_t leave : {0, 16 << 10, 64 << 10, 160 << 10, 400 << 10, 1 << 20}) {
    const std::vector<std::string> before = index_contents(index_dir);
    ++round;
    // Large enough not to fit in what is left.
    std::string words;
    for (int i = 0; i < 6000; ++i) words += "round" + std::to_string(round) + "word" + std::to_string(i) + " 中文 ";
    for (int i = 0; i < 3; ++i) {
      write_text(folder / ("big" + std::to_string(round) + "_" + std::to_string(i) + ".txt"), words);
    }
    fill(filler, leave);
    const auto updated = build(folder, index_dir);
    const std::vector<std::string> now = index_contents(index_dir);
    fs::remove(filler);
    const std::vector<std::string> clean = clean_build_contents(folder);
    if (!updated.ok()) {
      ::printf("left %llu bytes: %s\n", static_cast<unsigned long long>(leave), updated.error().c_str());
      if (updated.error().find("No space left on device") == std::string::npos) {
        return fail(4, "not the disk-full error: " + updated.error());
      }
      // The commit either did not happen or did; never a mix.
      if (now != before && now != clean) return fail(5, "the index is neither the last commit nor the new one");
    } else if (now != clean) {
      return fail(6, "an update that fitted left another index than a clean build");
    }
    if (auto healed = build(folder, index_dir); !healed.ok()) return fail(7, "update with space: " + healed.error());
    if (index_contents(index_dir) != clean) return fail(8, "after the space came back: not a clean build");
  }
  return 0;
}
