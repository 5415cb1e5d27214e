#include "src/main/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "engine/common/testing/test_util.h"

namespace nimbat {
namespace {

using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

TEST(FileIoTest, AtomicWriteReplacesWholeFileAndLeavesNothingBehind) {
  TempFolder dir;
  const auto file = dir.path() / "indexes.json";
  write_file(file, "a much longer old content");
  ASSERT_TRUE(write_file_atomically(file, "new", kPrivateFileMode).ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// A private file is the user's alone whatever the umask; a file of the
// user's (an export, the configuration) gets what the umask leaves, as any
// file the user makes.
TEST(FileIoTest, AtomicWriteGivesTheModeAskedForLessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
    mode_t expected;
  };
  const Case cases[] = {
      {022, kPrivateFileMode, 0600}, {0, kPrivateFileMode, 0600}, {022, kUserFileMode, 0644},
      {077, kUserFileMode, 0600},    {002, kUserFileMode, 0664},
  };
  TempFolder dir;
  const mode_t previous = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    SCOPED_TRACE(c.mode);
    const auto file = dir.path() / "target";
    // The old file's mode does not carry over.
    write_file(file, "old");
    ::chmod(file.c_str(), 0666);
    ::umask(c.umask);
    ASSERT_TRUE(write_file_atomically(file, "new", c.mode).ok());
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
  ::umask(previous);
}

// Log files and crash reports: created 0600, and an older one readable by
// others is closed to them when opened again; what it held stays.
TEST(FileIoTest, PrivateAppendCreatesAndTightens) {
  TempFolder dir;
  const mode_t previous = ::umask(0);
  const auto fresh = dir.path() / "fresh.log";
  const auto old = dir.path() / "old.log";
  write_file(old, "earlier\n");
  ::chmod(old.c_str(), 0664);
  for (const auto& path : {fresh, old}) {
    const int fd = open_private_for_append(path);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  ::umask(previous);
  EXPECT_EQ(read_file(old), "earlier\nx\n");
  EXPECT_EQ(read_file(fresh), "x\n");
}

TEST(FileIoTest, FailedWriteKeepsTheOldFile) {
  TempFolder dir;
  // The target is a non-empty folder: the rename fails, nothing changes.
  std::filesystem::create_directories(dir.path() / "target" / "inner");
  auto written = write_file_atomically(dir.path() / "target", "x", kPrivateFileMode);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "target" / "inner"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  // A missing folder fails at once.
  EXPECT_FALSE(write_file_atomically(dir.path() / "missing" / "f", "x", kPrivateFileMode).ok());
}

// A file written in pieces replaces the target only when committed; one
// dropped half-written leaves the old content and no temporary file.
TEST(FileIoTest, PieceByPieceWriteReplacesOnlyOnCommit) {
  TempFolder dir;
  const auto file = dir.path() / "manifest.json";
  write_file(file, "old");
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  };
  {
    auto writer = AtomicFileWriter::create(file, kPrivateFileMode).value();
    ASSERT_TRUE(writer.append("half").ok());
    EXPECT_EQ(entries(), 2);
  }
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(entries(), 1);
  auto writer = AtomicFileWriter::create(file, kPrivateFileMode).value();
  ASSERT_TRUE(writer.append("new ").ok());
  ASSERT_TRUE(writer.append("").ok());
  ASSERT_TRUE(writer.append("content").ok());
  EXPECT_EQ(read_file(file), "old");
  ASSERT_TRUE(std::move(writer).commit().ok());
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_EQ(entries(), 1);
}

// What a crash in the middle of a write leaves is removed; the file itself,
// other files and the temporary files of other names are not.
TEST(FileIoTest, InterruptedWritesAreRemoved) {
  TempFolder dir;
  const auto file = dir.path() / "manifest.json";
  for (const char* name : {"manifest.json", ".manifest.json.tmp-a1B2c3", ".manifest.json.tmp-zzzzzz",
                           ".indexes.json.tmp-a1B2c3", ".manifest.json.tmp-long-one", "other.json"}) {
    write_file(dir.path() / name, "x");
  }
  remove_interrupted_writes(file);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"manifest.json", ".indexes.json.tmp-a1B2c3", ".manifest.json.tmp-long-one",
                                         "other.json"}));
}

TEST(FileIoTest, ReadWholeFile) {
  TempFolder dir;
  std::string big(200000, 'z');
  big[123456] = '\0';
  write_file(dir.path() / "f", big);
  auto read = read_whole_file(dir.path() / "f");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, big);
  EXPECT_FALSE(read_whole_file(dir.path() / "none").ok());
  auto folder = read_whole_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().raw_os_error(), EISDIR);
}

TEST(FileIoTest, ReadsFillOneBufferOfTheFileSizeAndGoOnPastIt) {
  TempFolder dir;
  // Sizes about the first read's end and the buffer's growth steps.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3} << 20}) {
    std::string text(size, 'a');
    for (size_t i = 0; i < size; i += 4093) text[i] = static_cast<char>('b' + i % 20);
    write_file(dir.path() / "f", text);
    const auto as_text = read_whole_file(dir.path() / "f");
    ASSERT_TRUE(as_text.ok()) << size;
    EXPECT_EQ(*as_text, text) << size;
    const auto as_bytes = read_file_bytes(dir.path() / "f");
    ASSERT_TRUE(as_bytes.ok()) << size;
    EXPECT_EQ(std::string(as_bytes->begin(), as_bytes->end()), text) << size;
    // Made once at the size: no room left over from growing.
    EXPECT_LE(as_bytes->capacity(), size + 1) << size;
  }
  // Files that report no size are read whole all the same.
  const auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
  EXPECT_TRUE(status->ends_with("\n"));
  const auto folder = read_file_bytes(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().raw_os_error(), EISDIR);
}

}  // namespace
}  // namespace nimbat
