// Lock files: exclusion between users of one index folder, within this
// process and across processes.
//
// The lock is the operating system's whole-file exclusive lock (flock) on a
// file in the folder, so it belongs to the open file: a second open of the
// same file, by this process or another, is excluded, and the lock goes when
// the DirectoryLock closes the file or the process ends. The file itself is
// created empty on first use, never truncated, and left in the folder; its
// presence means nothing.
//
// Thread safety: may be called from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/directory/directory.h"

namespace quillon {

// Takes `lock` on the file `folder` / `lock.filepath`, created with the
// permission bits `file_mode` (less the process's umask) when missing. A
// blocking lock waits until it is granted; a non-blocking one fails at once
// with LockBusy when the lock is held elsewhere (or anything else goes
// wrong while locking). Failing to open the file, or to wait for a blocking
// lock, is IoError.
Result<DirectoryLock, LockError> acquire_lock_file(const std::filesystem::path& folder, const Lock& lock,
                                                   mode_t file_mode = 0666);

}  // namespace quillon
