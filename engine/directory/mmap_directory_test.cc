/*
 * Runs the memory-mapped directory against real files in temporary folders and checks its results
 * both through the directory and through plain file-system calls that bypass its cache. Tests
 * change files behind the directory's back to tell a live shared map from a fresh one, and keep
 * handles or results in scope on purpose, because a map lives only as long as its views. The tests
 * of created modes and of failed atomic writes also change process-wide state (umask, file-size
 * limit, signal handling), so they cannot share a process with tests running at the same time.
 */
#include "engine/directory/mmap_directory.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/thread.h"
#include "engine/common/testing/test_util.h"

namespace quillon {
namespace {

using testing_util::as_bytes;

namespace fs = std::filesystem;
using testing_util::read_file;
using testing_util::TempFolder;
using testing_util::write_file;

// Panics instead of asserting, since gtest's fatal assertions work only in functions that return
// void.
MmapDirectory open_dir(const fs::path& path) {
  auto dir = MmapDirectory::open(path);
  if (!dir.ok()) panic("open failed: " + dir.error().to_string());
  return std::move(dir).value();
}

// Reads through open_read, hence through the map cache. The bytes are copied into the returned
// string before the slice and its view go, so a call leaves behind no view that would keep a map
// alive.
std::string read_all(const Directory& dir, const fs::path& path) {
  auto slice = dir.open_read(path);
  if (!slice.ok()) panic("open_read failed: " + slice.error().to_string());
  auto bytes = slice.value().read_bytes();
  if (!bytes.ok()) panic("read_bytes failed");
  return std::string(bytes.value().as_string_view());
}

// Equal addresses from two live handles mean one shared map, as two maps alive together never
// overlap. The cast is unchecked and holds only for handles that really are OwnedBytes.
const uint8_t* data_of(const SharedFileHandle& handle) {
  return static_cast<const OwnedBytes&>(*handle).data();
}

// Looks at direct entries only, so a subfolder needs a call of its own.
std::vector<std::string> temp_files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST(MmapDirectoryTest, OpenRejectsMissingPathsAndFilesWithThePathGiven) {
  TempFolder tmp;
  write_file(tmp.path() / "plain", "x");
  struct Case {
    fs::path path;
    OpenDirectoryError::Kind kind;
  };
  // A missing parent counts as a missing folder too, while a path that exists but is a regular
  // file gets its own kind.
  const Case cases[] = {
      {tmp.path() / "missing", OpenDirectoryError::Kind::kDoesNotExist},
      {tmp.path() / "missing" / "deeper", OpenDirectoryError::Kind::kDoesNotExist},
      {tmp.path() / "plain", OpenDirectoryError::Kind::kNotADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto dir = MmapDirectory::open(c.path);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().kind(), c.kind);
    EXPECT_EQ(dir.error().path(), c.path);
  }
}

TEST(MmapDirectoryTest, OpenResolvesTheCanonicalRoot) {
  TempFolder tmp;
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  const fs::path canonical = fs::canonical(tmp.path() / "real");

  // The path goes through the link into "real", back up to the temporary folder and through the
  // link again, so only full resolution yields the canonical name.
  MmapDirectory dir = open_dir(tmp.path() / "link" / "." / ".." / "link");
  EXPECT_EQ(dir.root(), canonical);
  EXPECT_EQ(dir.fmt(), "MmapDirectory(\"" + canonical.string() + "\")");
}

TEST(MmapDirectoryTest, WrittenFileIsCompleteAfterTerminate) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  // Larger than the write buffer, written in uneven pieces.
  std::string content;
  // The running counter makes the text vary along its length, so lost or swapped pieces show. It
  // ends at 24,595 bytes. In pieces of 1,000, the ninth would raise the buffer from 8,000 to 9,000
  // bytes, over 8,192, so 8,000 are written out first; this happens three times, and terminate()
  // writes the last 595.
  for (int i = 0; content.size() < 3 * WritePtr::kBufferSize + 17; ++i) content += std::to_string(i) + ",";
  {
    auto writer = dir.open_write("seg.idx");
    ASSERT_TRUE(writer.ok());
    std::string_view rest = content;
    while (!rest.empty()) {
      const size_t n = std::min<size_t>(rest.size(), 1000);
      ASSERT_TRUE(writer.value().write_all(rest.substr(0, n)).ok());
      rest.remove_prefix(n);
    }
    ASSERT_TRUE(writer.value().terminate().ok());
  }
  EXPECT_EQ(read_file(tmp.path() / "seg.idx"), content);
  EXPECT_EQ(read_all(dir, "seg.idx"), content);
  auto whole = dir.atomic_read("seg.idx");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(std::string(whole.value().begin(), whole.value().end()), content);
  EXPECT_TRUE(dir.exists("seg.idx").value());
}

TEST(MmapDirectoryTest, WriterDroppedWithoutTerminateStillWritesItsBuffer) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  {
    auto writer = dir.open_write("partial");
    ASSERT_TRUE(writer.ok());
    // These eight bytes fit in the buffer, so they reach the file only when the writer is
    // destroyed at the end of the block.
    ASSERT_TRUE(writer.value().write_all("buffered").ok());
  }
  EXPECT_EQ(read_file(tmp.path() / "partial"), "buffered");
}

TEST(MmapDirectoryTest, EmptyFileIsNeitherMappedNorCached) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  write_file(tmp.path() / "f", "");
  // This result stays in scope to the end of the test, so its view is still held when the name is
  // read again.
  auto empty = dir.open_read("f");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().len(), 0u);
  EXPECT_TRUE(empty.value().read_bytes().value().empty_view());

  // Were the empty view cached, it would still be handed out here.
  fs::remove(tmp.path() / "f");
  write_file(tmp.path() / "f", "abc");
  EXPECT_EQ(read_all(dir, "f"), "abc");
}

TEST(MmapDirectoryTest, LiveMapIsSharedAndReleasedWithItsLastView) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  // The clone shares the cache, so its handle must point at the same map as the original's.
  std::unique_ptr<Directory> clone = dir.box_clone();
  write_file(tmp.path() / "f", "first");

  SharedFileHandle h1 = dir.get_file_handle("f").value();
  SharedFileHandle h2 = clone->get_file_handle("f").value();
  EXPECT_EQ(data_of(h1), data_of(h2));

  // Replace the file on disk: while a view lives, readers keep getting the
  // one live map of the old file.
  fs::remove(tmp.path() / "f");
  write_file(tmp.path() / "f", "second!");
  FileSlice slice_of_old = dir.open_read("f").value();
  EXPECT_EQ(std::string(slice_of_old.read_bytes().value().as_string_view()), "first");

  // The two handles and the slice are the last holders of the old map. Once all three are gone the
  // weak cache entry has expired, and the next read has to map the new file.
  h1.reset();
  h2.reset();
  slice_of_old = FileSlice::empty();
  EXPECT_EQ(read_all(dir, "f"), "second!");
  EXPECT_EQ(read_all(*clone, "f"), "second!");
}

TEST(MmapDirectoryTest, ConcurrentReadersOfOneFileShareOneMap) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  write_file(tmp.path() / "f", std::string(100000, 'q'));
  constexpr int kThreads = 8;
  // Sized before the threads start: each one writes only its own slot, so the vector needs no lock
  // and never reallocates under them.
  std::vector<SharedFileHandle> handles(kThreads);
  std::atomic<bool> go{false};
  std::vector<JoinHandle> threads;
  for (int i = 0; i < kThreads; ++i) {
    auto t = spawn_thread("reader", [&, i] {
      while (!go.load()) std::this_thread::yield();
      handles[i] = dir.get_file_handle("f").value();
    });
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(t).value());
  }
  // Released only once all threads are spawned, so that their first lookups overlap instead of
  // running one after another.
  go.store(true);
  for (auto& t : threads) ASSERT_TRUE(t.join());
  // The joins above make the slots safe to read here. All handles are still held, so no address
  // can have been reused by a later map.
  for (const auto& h : handles) {
    EXPECT_EQ(data_of(h), data_of(handles[0]));
    EXPECT_EQ(h->len(), 100000u);
  }
}

TEST(MmapDirectoryTest, OpenWriteOfAnExistingFileFailsAndLeavesItUntouched) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  write_file(tmp.path() / "taken", "original");
  auto writer = dir.open_write("taken");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind(), OpenWriteError::Kind::kFileAlreadyExists);
  EXPECT_EQ(writer.error().path(), fs::path("taken"));
  // The failed call must not have truncated the file on its way to the error.
  EXPECT_EQ(read_file(tmp.path() / "taken"), "original");
}

TEST(MmapDirectoryTest, DeleteAndExists) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  write_file(tmp.path() / "f", "x");
  EXPECT_TRUE(dir.exists("f").value());
  ASSERT_TRUE(dir.delete_file("f").ok());
  EXPECT_FALSE(dir.exists("f").value());
  EXPECT_FALSE(fs::exists(tmp.path() / "f"));

  auto again = dir.delete_file("f");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), DeleteError::Kind::kFileDoesNotExist);
  EXPECT_EQ(again.error().path(), fs::path("f"));
}

// Reads through maps report the full path; every other operation the
// relative path it was given.
TEST(MmapDirectoryTest, ErrorsCarryTheFullPathOnlyForMappedReads) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  write_file(tmp.path() / "plain", "x");
  // Built from the directory's root, not from the temporary path, because the root is canonical
  // and the two differ if a symlink lies on the way.
  const fs::path full_missing = dir.root() / "missing";

  auto handle = dir.get_file_handle("missing");
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().kind(), OpenReadError::Kind::kFileDoesNotExist);
  EXPECT_EQ(handle.error().path(), full_missing);

  auto slice = dir.open_read("missing");
  ASSERT_FALSE(slice.ok());
  EXPECT_EQ(slice.error().kind(), OpenReadError::Kind::kFileDoesNotExist);
  EXPECT_EQ(slice.error().path(), full_missing);

  auto whole = dir.atomic_read("missing");
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().kind(), OpenReadError::Kind::kFileDoesNotExist);
  EXPECT_EQ(whole.error().path(), fs::path("missing"));

  // "plain" is a file, so nothing can be below it: not "not found" but an
  // OS error.
  auto exists = dir.exists("plain/below");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().kind(), OpenReadError::Kind::kIoError);
  EXPECT_EQ(exists.error().path(), fs::path("plain/below"));

  auto writer = dir.open_write("plain/below");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind(), OpenWriteError::Kind::kIoError);
  EXPECT_EQ(writer.error().path(), fs::path("plain/below"));

  auto deleted = dir.delete_file("plain/below");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind(), DeleteError::Kind::kIoError);
  EXPECT_EQ(deleted.error().path(), fs::path("plain/below"));
}

TEST(MmapDirectoryTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{\"first\": \"version, long\"}")).ok());
  EXPECT_EQ(read_file(tmp.path() / "meta.json"), "{\"first\": \"version, long\"}");
  // Shorter than the content before it, 2 bytes after 26, so a target overwritten in place without
  // truncation would show a leftover tail.
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{}")).ok());
  EXPECT_EQ(read_file(tmp.path() / "meta.json"), "{}");
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("")).ok());
  EXPECT_EQ(read_file(tmp.path() / "meta.json"), "");

  // The temporary file belongs in the folder of its target, which is why the subfolder is checked
  // for leftovers separately below.
  fs::create_directory(tmp.path() / "sub");
  ASSERT_TRUE(dir.atomic_write("sub/.managed.json", as_bytes("[]")).ok());
  EXPECT_EQ(read_file(tmp.path() / "sub" / ".managed.json"), "[]");

  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
  EXPECT_TRUE(temp_files_in(tmp.path() / "sub").empty());
  EXPECT_TRUE(dir.sync_directory().ok());
}

// Every file the directory creates (written, replaced atomically, a lock)
// gets the mode of its options less the umask: the default keeps what the
// umask leaves of 0666, a private index keeps its files to their owner.
TEST(MmapDirectoryTest, CreatedFilesTakeTheModeOfTheOptions) {
  struct Case {
    std::optional<mode_t> file_mode;
    mode_t umask;
    mode_t expected;
  };
  // The expected mode is file_mode & ~umask: 0666 with 022 gives 0644 and with 002 gives 0664,
  // while 0600 has no bits for 022 to clear. The last case has an umask of 0, so only the option
  // keeps the files private.
  for (const Case& c : {Case{std::nullopt, 022, 0644}, Case{std::nullopt, 002, 0664}, Case{0600, 022, 0600},
                        Case{0600, 0, 0600}}) {
    // The trace prints the umask in decimal: 022 appears as 18.
    SCOPED_TRACE(c.umask);
    TempFolder tmp;
    // Without a mode the options argument is left out altogether, so the default itself is tested.
    auto opened = c.file_mode ? MmapDirectory::open(tmp.path(), MmapDirectoryOptions{.file_mode = *c.file_mode})
                              : MmapDirectory::open(tmp.path());
    ASSERT_TRUE(opened.ok());
    MmapDirectory dir = std::move(opened).value();
    // The umask acts when a file is created, so it is set after the folder is opened and has to
    // cover all three creations below.
    const mode_t previous = ::umask(c.umask);
    {
      auto writer = dir.open_write("seg.idx");
      ASSERT_TRUE(writer.ok());
      ASSERT_TRUE(writer.value().terminate().ok());
    }
    ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{}")).ok());
    // Kept in a variable so the lock is still held while its file is examined; its result is
    // checked once the umask is back.
    auto lock = dir.acquire_lock(INDEX_WRITER_LOCK);
    ::umask(previous);
    ASSERT_TRUE(lock.ok());
    for (const char* name : {"seg.idx", "meta.json", ".quillon-writer.lock"}) {
      struct stat st {};
      ASSERT_EQ(::stat((tmp.path() / name).c_str(), &st), 0) << name;
      // The mask drops the file-type bits but keeps setuid, setgid and sticky, so a stray one of
      // those fails the test as well.
      EXPECT_EQ(st.st_mode & 07777, c.expected) << name;
    }
  }
}

TEST(MmapDirectoryTest, FailedAtomicWriteKeepsTheTargetAndRemovesItsTemporaryFile) {
  TempFolder tmp;
  MmapDirectory dir = open_dir(tmp.path());
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("old")).ok());

  // A file-size limit makes the write of the temporary file fail part way.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns an error instead.
  auto* saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; the hard one stays as it was, so the process may raise the
  // soft limit again.
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // At most 16 of these 100 bytes fit in a file. The result is examined only after the limit and
  // the handler are restored, because the limit would also apply to a log file the test run writes
  // to.
  auto r = dir.atomic_write("meta.json", as_bytes(std::string(100, 'n')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(tmp.path() / "meta.json"), "old");
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());

  // No folder to put the temporary file in: nothing is created.
  auto missing_parent = dir.atomic_write("no-such-folder/meta.json", as_bytes("x"));
  ASSERT_FALSE(missing_parent.ok());
  EXPECT_EQ(missing_parent.error().kind(), IoErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(tmp.path() / "no-such-folder"));
}

}  // namespace
}  // namespace quillon
