// Whole-file reads and writes of the application's own small files
// ("app_config.toml", "indexes.json", the toolkit storage), and the reads of
// the font files.
//
// Writes replace the file atomically: the bytes go to a fresh temporary file beside the target, are flushed to
// disk, and the temporary file is renamed over the target, so a crash or a
// full disk leaves either the old content or the new one, never a torn file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/stacker/huge_page_memory.h"

namespace nimbat {

// The modes of what the program keeps for its user alone: its data and
// settings folders, its logs and crash reports, and everything in them.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
// The mode of an ordinary file of the user's ("app_config.toml", an
// exported list): what the user's umask leaves of it.
inline constexpr mode_t kUserFileMode = 0666;

// The file is created with `mode` less the umask, as any new file is.
quillon::Result<void, quillon::IoError> write_file_atomically(const std::filesystem::path& path,
                                                              std::string_view bytes, mode_t mode);

// Opens `path` for appending, creating it 0600 when missing and taking the
// group's and the others' rights off it when an older version left them;
// the descriptor (closed on exec), or -1 with errno set.
int open_private_for_append(const std::filesystem::path& path);

// The same write for content made piece by piece (a file too large to hold
// whole in memory first): append() the pieces, then commit(), which flushes
// and renames. Dropped without a commit, or after a failed append, the
// temporary file is removed and the target stays as it was.
class AtomicFileWriter {
 public:
  // The file is created with `mode` less the umask.
  static quillon::Result<AtomicFileWriter, quillon::IoError> create(const std::filesystem::path& path, mode_t mode);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  quillon::Result<void, quillon::IoError> append(std::string_view bytes);
  quillon::Result<void, quillon::IoError> commit() &&;

 private:
  AtomicFileWriter(std::filesystem::path path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  // Closes and removes the temporary file.
  void abandon();

  std::filesystem::path path_;
  std::string tmp_;
  int fd_ = -1;
};

// Removes the temporary files that writes of `path` interrupted by a crash
// left beside it ("." + its name + ".tmp-" + six characters). Only for a
// file no other thread is writing at the time. Errors are ignored: the
// files are tried again next time.
void remove_interrupted_writes(const std::filesystem::path& path);

// The whole content of `path` (a folder fails with its OS error), read
// into one buffer of the file's size.
quillon::Result<std::string, quillon::IoError> read_whole_file(const std::filesystem::path& path);

// The bytes of a large file kept in memory for good (a font file of
// 20 MB): one buffer of the file's size, whose runs of 2 MiB are offered
// huge pages. Filling 20 MB of fresh 4 KiB pages costs some 5,000 page
// faults, on a loaded machine a tenth of a second of the reading thread.
using FileBytes = std::vector<uint8_t, quillon::HugePageAllocator<uint8_t>>;

// The whole content of `path` as FileBytes, read as read_whole_file reads.
quillon::Result<FileBytes, quillon::IoError> read_file_bytes(const std::filesystem::path& path);

// A per-user base folder of the XDG layout: the absolute path in the
// environment variable `xdg_variable` (for example XDG_DATA_HOME), else
// $HOME joined with `home_relative` (".local/share"); nothing when neither
// is set.
std::optional<std::filesystem::path> xdg_base_dir(const char* xdg_variable, std::string_view home_relative);

}  // namespace nimbat
