// The folders the program keeps for its user: the data folder (the index
// registry and the indexes) and the settings folder (the toolkit's
// storage), both under the user's home.
//
// One program per data folder. The first program to start holds an
// exclusive lock on "instance.lock" in the data folder for as long as it
// runs; a second start on the same folder finds it held and ends before it
// reads or writes anything else there, so that two programs never build,
// clean up or register the same indexes at once. The lock belongs to the
// open file and goes with the process however that ends: a killed program
// never keeps the next start out.
//
// Private to their user, as per-user application data is on other
// desktops: the indexes store the text of every document indexed, which a
// private folder's owner must not hand to every account on the machine.
// Folders the program makes there are created 0700 and files 0600 whatever
// the umask (kPrivateDirMode, kPrivateFileMode in file_io.h); make_private
// takes group and other rights off what an older version left.
//
// Thread safety: the functions may be called from any thread; a
// DataFolderLock belongs to whoever holds it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace nimbat::main {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

// The data folder's lock, held until destroyed.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct DataFolderRefusal {
  // Another program holds the folder; otherwise `error` says what failed
  // (the folder or the lock file cannot be made, locks are not supported).
  bool held_elsewhere = false;
  std::string error;
};

// Creates `data_dir` (private, with its missing parents) when missing and
// takes its lock without waiting.
quillon::Result<DataFolderLock, DataFolderRefusal> lock_data_folder(const std::filesystem::path& data_dir);

// Creates `dir` and each missing folder above it 0700; those that exist
// are left as they are. The OS error text when one cannot be made.
quillon::Result<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Takes the group's and the others' rights off `root` and everything below
// it (links are neither followed nor changed); a missing root is nothing.
// Failures are logged and the rest goes on.
void make_private(const std::filesystem::path& root);

// The log folder's share of make_private: the folder itself (unless it is a
// link) and the regular files directly in it. Its subfolders and links are
// left as they are: a log folder in the working directory may hold what is
// not the program's.
void make_log_folder_private(const std::filesystem::path& dir);

}  // namespace nimbat::main
