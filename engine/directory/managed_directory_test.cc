/*
 * Drives ManagedDirectory against a real temporary folder and checks both what it returns and what
 * it leaves on disk. Calls pass from the ManagedDirectory through a ProbeDirectory, which counts
 * them and can refuse them or panic, to an MmapDirectory on the folder. The test and all clones of
 * the probe share one Probe, so a fault switched on by the test takes effect at the next call,
 * even on copies. State that must be loaded, such as a planted list, has to be on disk before
 * wrap() runs, while faults can be switched at any later point.
 */
#include "engine/directory/managed_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/crc32.h"
#include "engine/common/panic.h"
#include "engine/common/thread.h"
#include "engine/common/testing/test_util.h"
#include "engine/directory/footer.h"
#include "engine/directory/mmap_directory.h"

namespace quillon {
namespace {

using testing_util::as_bytes;
using testing_util::panic_message;

namespace fs = std::filesystem;
using testing_util::read_file;
using testing_util::TempFolder;
using testing_util::write_file;

// Emits the lowest byte first, the order used for the two numbers at the end of a footer: 0x0539
// becomes the bytes 39 05 00 00.
std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// What the probe saw, and the faults it injects; shared by its clones.
struct Probe {
  // Held by the probe's methods while they read or change the fields below. Tests set and read
  // most fields without it, which works only while no other thread is calling into the directory.
  std::mutex mutex;
  // Counts writes that passed the fault checks. The count goes up before the write is forwarded,
  // so it would include one the real folder then refuses.
  std::map<fs::path, int> atomic_writes;
  // Syncs are counted in place of being carried out; sync_directory does not forward them.
  int syncs = 0;
  int lock_acquisitions = 0;
  // Applies to whatever path is written, so it hits the rewrite of the managed list as well as a
  // caller's own atomic_write.
  bool fail_atomic_write = false;
  bool panic_in_atomic_write = false;
  bool fail_sync = false;
  bool fail_lock = false;
  // Compared with the path exactly as delete_file receives it, so entries are names relative to
  // the folder.
  std::set<fs::path> undeletable;
  // Runs before each delete that is not refused, on the deleting thread and without the probe's
  // mutex.
  std::function<void()> on_delete;

  // A path not written so far yields 0, because operator[] inserts a zero entry. It takes the
  // mutex itself, so it must not be called with the mutex held.
  int writes_of(const fs::path& path) {
    std::lock_guard lock(mutex);
    return atomic_writes[path];
  }
};

// A real folder seen through a wrapper that counts calls and injects faults.
class ProbeDirectory final : public ForwardingDirectory {
 public:
  ProbeDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Probe> probe)
      : ForwardingDirectory(std::move(inner)), probe_(std::move(probe)) {}

  // Clones the real directory but keeps the same Probe. Copying a ManagedDirectory clones what it
  // wraps, and the counters and faults must go on covering that copy.
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<ProbeDirectory>(inner().box_clone(), probe_);
  }
  Result<void, IoError> atomic_write(const fs::path& path, std::span<const uint8_t> bytes) override {
    {
      std::lock_guard lock(probe_->mutex);
      // Thrown with the probe's mutex held; the guard releases it while the panic unwinds, so
      // later calls through the probe do not block. Because the list is rewritten under the
      // managed directory's write lock, this is also how tests poison that lock.
      if (probe_->panic_in_atomic_write) panic("disk driver exploded");
      if (probe_->fail_atomic_write) return IoError::from_os(ENOSPC);
      probe_->atomic_writes[path]++;
    }
    return inner().atomic_write(path, bytes);
  }
  Result<void, IoError> sync_directory() const override {
    std::lock_guard lock(probe_->mutex);
    if (probe_->fail_sync) return IoError::from_os(EIO);
    probe_->syncs++;
    return {};
  }
  // A simulated failure returns before the real lock file is touched and is not counted. Other
  // attempts are counted before they are forwarded.
  Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    {
      std::lock_guard guard(probe_->mutex);
      if (probe_->fail_lock) return LockError::io_error(share(IoError::from_os(EACCES)));
      probe_->lock_acquisitions++;
    }
    return inner().acquire_lock(lock);
  }
  // The hook is copied under the mutex and called after its release. A hook may register a file,
  // which comes back into atomic_write and takes the same non-recursive mutex; calling it inside
  // the block would deadlock.
  Result<void, DeleteError> delete_file(const fs::path& path) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(probe_->mutex);
      if (probe_->undeletable.contains(path)) return DeleteError::io_error(share(IoError::from_os(EBUSY)), path);
      hook = probe_->on_delete;
    }
    if (hook) hook();
    return inner().delete_file(path);
  }

 private:
  std::shared_ptr<Probe> probe_;
};

class ManagedDirectoryTest : public ::testing::Test {
 protected:
  // The index folder is a child of the temporary one, so a test can place a file beside it and
  // prove that a collection does not reach outside. The constructor reads tmp_, which must
  // therefore stay declared before folder_.
  ManagedDirectoryTest() : folder_(tmp_.path() / "index") { fs::create_directory(folder_); }

  std::unique_ptr<Directory> probe_dir() {
    auto mmap = MmapDirectory::open(folder_);
    // Panics instead of using ASSERT_TRUE, because gtest's fatal assertions return without a value
    // and so compile only in functions returning void. The same holds for wrap().
    if (!mmap.ok()) panic("open failed: " + mmap.error().to_string());
    return std::make_unique<ProbeDirectory>(std::make_unique<MmapDirectory>(std::move(mmap).value()), probe_);
  }
  // Loads the list from disk at this moment. Directories from separate calls do not share a list
  // in memory; only copies of one result do.
  ManagedDirectory wrap() {
    auto managed = ManagedDirectory::wrap(probe_dir());
    if (!managed.ok()) panic("wrap failed: " + managed.error().to_string());
    return std::move(managed).value();
  }
  std::string managed_list() const { return read_file(folder_ / ".managed.json"); }
  bool exists(const fs::path& name) const { return fs::exists(folder_ / name); }

  // Writes `body` through the managed directory and terminates the file.
  void write_managed(ManagedDirectory& dir, const fs::path& name, std::string_view body = "body") {
    // A failed ASSERT here leaves only this helper, and the calling test carries on. Terminating
    // matters: it appends the footer, without which open_read would reject the file.
    auto writer = dir.open_write(name);
    ASSERT_TRUE(writer.ok()) << writer.error().to_string();
    ASSERT_TRUE(writer.value().write_all(body).ok());
    ASSERT_TRUE(writer.value().terminate().ok());
  }

  TempFolder tmp_;
  fs::path folder_;
  // Held by the fixture as well as by the directories, so tests can still change faults after
  // wrap() has taken ownership of the ProbeDirectory.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(ManagedDirectoryTest, ListIsCreatedByTheFirstManagedFileAndSyncedOnce) {
  ManagedDirectory dir = wrap();
  // Wrapping a folder without a list writes nothing; the list appears with the first registration.
  EXPECT_FALSE(exists(".managed.json"));
  EXPECT_EQ(probe_->writes_of(".managed.json"), 0);

  write_managed(dir, "a.idx");
  EXPECT_EQ(managed_list(), "[\"a.idx\"]\n");
  EXPECT_EQ(probe_->syncs, 1);

  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{}")).ok());
  EXPECT_EQ(managed_list(), "[\"a.idx\",\"meta.json\"]\n");
  // Files written whole carry no footer.
  EXPECT_EQ(read_file(folder_ / "meta.json"), "{}");
  // Still 1: creating the list cost one sync, while replacing it for the second name costs none.
  // The rewrites below do number two, one for each new name.
  EXPECT_EQ(probe_->syncs, 1);
  EXPECT_EQ(probe_->writes_of(".managed.json"), 2);
}

TEST_F(ManagedDirectoryTest, HiddenNamesAreNeverListedAndRepeatsRewriteNothing) {
  ManagedDirectory dir = wrap();
  // Registering a hidden name succeeds without effect, so callers need not filter such names
  // themselves.
  for (const char* name : {".quillon-writer.lock", ".tmpAb12Cd", ".managed.json", "."}) {
    ASSERT_TRUE(dir.register_file_as_managed(name).ok());
  }
  EXPECT_EQ(probe_->writes_of(".managed.json"), 0);
  EXPECT_FALSE(exists(".managed.json"));

  ASSERT_TRUE(dir.register_file_as_managed("meta.json").ok());
  ASSERT_TRUE(dir.register_file_as_managed("meta.json").ok());
  // Two registrations but one rewrite: the second finds the name already in the set and returns.
  EXPECT_EQ(probe_->writes_of(".managed.json"), 1);
  EXPECT_EQ(managed_list(), "[\"meta.json\"]\n");
}

TEST_F(ManagedDirectoryTest, EmptyListIsWrittenAsEmptyArray) {
  ManagedDirectory dir = wrap();
  // Registered but not created, so the collector finds the file missing, counts it as deleted and
  // is left with an empty set to write.
  ASSERT_TRUE(dir.register_file_as_managed("gone.idx").ok());
  auto result = dir.garbage_collect([] { return std::set<fs::path>(); });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(managed_list(), "[]\n");
}

TEST_F(ManagedDirectoryTest, WrittenFileReadsBackWithoutItsFooter) {
  ManagedDirectory dir = wrap();
  std::string body;
  // The pattern repeats after 253 bytes, which shares no factor with a power of two, so a block
  // read from the wrong power-of-two offset would not match by chance.
  for (int i = 0; i < 20000; ++i) body.push_back(static_cast<char>(i % 253));
  write_managed(dir, "seg.store", body);

  auto slice = dir.open_read("seg.store");
  ASSERT_TRUE(slice.ok()) << slice.error().to_string();
  auto bytes = slice.value().read_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value().as_string_view(), body);

  auto handle = dir.get_file_handle("seg.store");
  ASSERT_TRUE(handle.ok());
  // The handle must report the body's 20000 bytes, not the larger size on disk.
  EXPECT_EQ(handle.value()->len(), body.size());

  // On disk: the body, the footer text, its length and the magic.
  const std::string footer = Footer::with_crc(crc32(body)).to_json();
  // The explicit length 4 is needed because the literal contains NUL bytes; without it the string
  // would end after its first two bytes.
  EXPECT_EQ(read_file(folder_ / "seg.store"),
            body + footer + le32(static_cast<uint32_t>(footer.size())) + std::string("\x39\x05\x00\x00", 4));
}

// Opening a file checks its footer, not its content: only the whole-file
// check finds a changed byte of the body.
TEST_F(ManagedDirectoryTest, ChecksumValidationFindsDamagedBodies) {
  ManagedDirectory dir = wrap();
  const std::string body(5000, 'x');
  write_managed(dir, "seg.store", body);
  EXPECT_TRUE(dir.validate_checksum("seg.store").ok());

  std::string bytes = read_file(folder_ / "seg.store");
  // Flips one bit in the 5000-byte body ('x', 0x78, becomes 'y', 0x79) and leaves the footer
  // intact. A CRC-32 detects every single-bit change, so the mismatch is certain.
  bytes[1234] ^= 0x01;
  write_file(folder_ / "seg.store", bytes);
  ASSERT_TRUE(dir.open_read("seg.store").ok());
  const Result<void> flipped = dir.validate_checksum("seg.store");
  ASSERT_FALSE(flipped.ok());
  EXPECT_EQ(flipped.error().kind(), QuillonError::Kind::kDataCorruption);
  EXPECT_NE(flipped.error().to_string().find("seg.store"), std::string::npos) << flipped.error().to_string();

  // A cut file has lost its footer.
  write_file(folder_ / "seg.store", bytes.substr(0, 100));
  // The first 100 bytes are all 'x', so nothing at the end reads as a footer. That fails while
  // opening, hence an open_read error and not DataCorruption.
  const Result<void> truncated = dir.validate_checksum("seg.store");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind(), QuillonError::Kind::kOpenReadError);

  const Result<void> missing = dir.validate_checksum("gone.store");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().open_read_error()->kind(), OpenReadError::Kind::kFileDoesNotExist);
}

TEST_F(ManagedDirectoryTest, OpenWriteOfAnExistingFileFailsYetRecordsThePath) {
  write_file(folder_ / "old.pos", "keep me");
  ManagedDirectory dir = wrap();
  auto writer = dir.open_write("old.pos");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind(), OpenWriteError::Kind::kFileAlreadyExists);
  EXPECT_EQ(read_file(folder_ / "old.pos"), "keep me");
  // Registration comes before creation, so the name is listed although open_write failed. The
  // existing file is now managed, and a collection that does not find it among the living files
  // would delete it.
  EXPECT_EQ(managed_list(), "[\"old.pos\"]\n");
}

TEST_F(ManagedDirectoryTest, OpenReadChecksTheFooter) {
  ManagedDirectory dir = wrap();
  // Builds a file by hand: four bytes of body, the footer text, its length and the magic. The
  // files made this way differ only in the format number, so that number alone decides whether
  // they open.
  auto footer_file = [](uint32_t format) {
    const std::string text = Footer{Version{9, 8, 7, format}, 0}.to_json();
    return "body" + text + le32(static_cast<uint32_t>(text.size())) + le32(FOOTER_MAGIC);
  };
  // These files are written straight to disk and are not in the managed list; reading does not
  // require a file to be managed.
  write_file(folder_ / "plain.txt", "no footer here, just text");
  write_file(folder_ / "format3", footer_file(3));
  write_file(folder_ / "format8", footer_file(8));
  write_file(folder_ / "format4", footer_file(4));

  auto missing = dir.open_read("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OpenReadError::Kind::kFileDoesNotExist);

  auto plain = dir.open_read("plain.txt");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), OpenReadError::Kind::kIoError);
  // The error carries the name as the caller gave it, not the full path on disk.
  EXPECT_EQ(plain.error().path(), fs::path("plain.txt"));
  EXPECT_EQ(plain.error().io()->kind(), IoErrorKind::kInvalidData);
  EXPECT_TRUE(plain.error().io()->message().starts_with("Footer magic byte mismatch."));

  for (const char* name : {"format3", "format8"}) {
    SCOPED_TRACE(name);
    auto r = dir.open_read(name);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), OpenReadError::Kind::kIncompatibleIndex);
    EXPECT_EQ(r.error().incompatibility()->library_version(), VERSION);
    EXPECT_EQ(r.error().incompatibility()->index_version().index_format_version, name == std::string("format3") ? 3u : 8u);
  }
  // get_file_handle applies the same footer check as open_read, so neither offers a way around it.
  auto handle = dir.get_file_handle("format8");
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().kind(), OpenReadError::Kind::kIncompatibleIndex);

  // Format 4 is still readable, and the length is that of "body" alone. The CRC of 0 in the footer
  // goes unnoticed because opening does not compute the checksum of the body.
  auto older = dir.open_read("format4");
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older.value().len(), 4u);
}

// Pairs the raw bytes of a list with the parser's error text, which wrap embeds in its
// DataCorruption comment.
struct DamagedListCase {
  std::string content;
  std::string reader_error;
};

TEST_F(ManagedDirectoryTest, DamagedListFailsWrapWithDataCorruption) {
  // Columns count the bytes consumed on the current line, and a newline resets them to 0. In
  // ["a.idx",] the closing bracket is the tenth byte, hence column 10. A bracket or brace of the
  // wrong type is reported before it is consumed, which gives column 0 for {} and column 1 for the
  // inner list of [["a"]].
  const std::vector<DamagedListCase> cases = {
      {"{}", "Error(\"invalid type: map, expected a sequence\", line: 1, column: 0)"},
      {"", "Error(\"EOF while parsing a value\", line: 1, column: 0)"},
      {"garbage", "Error(\"expected value\", line: 1, column: 1)"},
      {"\"a.idx\"", "Error(\"invalid type: string \\\"a.idx\\\", expected a sequence\", line: 1, column: 7)"},
      {"[\"a.idx\"", "Error(\"EOF while parsing a list\", line: 1, column: 8)"},
      {"[\"a.idx\",]", "Error(\"trailing comma\", line: 1, column: 10)"},
      {"[\"a.idx\" \"b\"]", "Error(\"expected `,` or `]`\", line: 1, column: 10)"},
      {"[\n\"a.idx\",\n 12]", "Error(\"invalid type: integer `12`, expected a string\", line: 3, column: 3)"},
      {"[null]", "Error(\"invalid type: null, expected a string\", line: 1, column: 5)"},
      {"[[\"a\"]]", "Error(\"invalid type: sequence, expected a string\", line: 1, column: 1)"},
      {"[] []", "Error(\"trailing characters\", line: 1, column: 4)"},
      {"[\"a\\q\"]", "Error(\"invalid escape\", line: 1, column: 5)"},
      {"[\"a\nb\"]", "Error(\"control character (\\\\u0000-\\\\u001F) found while parsing a string\", line: 2, column: 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(folder_ / ".managed.json", c.content);
    auto managed = ManagedDirectory::wrap(probe_dir());
    ASSERT_FALSE(managed.ok());
    ASSERT_EQ(managed.error().kind(), QuillonError::Kind::kDataCorruption);
    const DataCorruption& corruption = *managed.error().data_corruption();
    EXPECT_EQ(corruption.filepath(), fs::path(".managed.json"));
    // The comment itself ends in a full stop and a space, which is why the complete message below
    // shows two stops separated by a space.
    EXPECT_EQ(corruption.comment(), "Managed file cannot be deserialized: " + c.reader_error + ". ");
  }
  write_file(folder_ / ".managed.json", "garbage");
  EXPECT_EQ(ManagedDirectory::wrap(probe_dir()).error().to_string(),
            "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be deserialized: "
            "Error(\"expected value\", line: 1, column: 1). .'");
}

TEST_F(ManagedDirectoryTest, UnreadableListFailsWrapWithOpenReadError) {
  // A directory under the list's name exists but cannot be read as a file. This must not pass for
  // a missing list, which would load as empty and lose track of the managed files.
  fs::create_directory(folder_ / ".managed.json");
  auto managed = ManagedDirectory::wrap(probe_dir());
  ASSERT_FALSE(managed.ok());
  ASSERT_EQ(managed.error().kind(), QuillonError::Kind::kOpenReadError);
  EXPECT_EQ(managed.error().open_read_error()->kind(), OpenReadError::Kind::kIoError);
}

TEST_F(ManagedDirectoryTest, ListIsReadLeniently) {
  write_file(folder_ / ".managed.json",
             " [ \"a.idx\" ,\n\t\"a.idx\", \"b\\u0041.pos\", \"caf\\u00e9\", \"\\ud83d\\ude00.term\" ] \n");
  for (const char* name : {"a.idx", "bA.pos", "caf\xC3\xA9", "\xF0\x9F\x98\x80.term", "kept.store"}) {
    write_file(folder_ / name, "x");
  }
  ManagedDirectory dir = wrap();
  auto result = dir.garbage_collect([] { return std::set<fs::path>{"caf\xC3\xA9"}; });
  ASSERT_TRUE(result.ok());
  const std::set<fs::path> deleted(result.value().deleted_files.begin(), result.value().deleted_files.end());
  EXPECT_EQ(deleted, (std::set<fs::path>{"a.idx", "bA.pos", "\xF0\x9F\x98\x80.term"}));
  EXPECT_TRUE(exists("caf\xC3\xA9"));
  // Never listed, so never collected.
  EXPECT_TRUE(exists("kept.store"));
  EXPECT_EQ(managed_list(), "[\"caf\xC3\xA9\"]\n");
}

// Plants a real file behind several of the bad entries, so a wrong delete would show. The name
// with a NUL is the subtle one: passed on as a C string it would end at "nul", which is why a file
// of that name exists. The valid "ok.idx" comes last to prove that bad entries are dropped one by
// one and do not stop the rest from loading.
TEST_F(ManagedDirectoryTest, ListedEntriesThatAreNotPlainFileNamesAreNeverDeleted) {
  write_file(tmp_.path() / "outside.txt", "precious");
  fs::create_directory(folder_ / "sub");
  write_file(folder_ / "sub" / "x", "nested");
  write_file(folder_ / "nul", "cut short by NUL");
  write_file(folder_ / "ok.idx", "garbage");
  const std::string absolute = (tmp_.path() / "outside.txt").string();
  std::string list = "[\"../outside.txt\",\"" + absolute +
                     "\",\"sub/x\",\"sub\\\\x\",\".\",\"..\",\"\",\".quillon-meta.lock\",\".managed.json\","
                     "\".tmpAAAAAA\",\"nul\\u0000x\",\"ok.idx\"]";
  write_file(folder_ / ".managed.json", list);
  write_file(folder_ / ".tmpAAAAAA", "temporary");

  ManagedDirectory dir = wrap();
  auto result = dir.garbage_collect([] { return std::set<fs::path>(); });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().deleted_files, std::vector<fs::path>{"ok.idx"});
  EXPECT_TRUE(result.value().failed_to_delete_files.empty());
  EXPECT_EQ(read_file(tmp_.path() / "outside.txt"), "precious");
  EXPECT_TRUE(exists("sub/x"));
  EXPECT_TRUE(exists("nul"));
  EXPECT_TRUE(exists(".tmpAAAAAA"));
  EXPECT_TRUE(exists(".quillon-meta.lock"));
  EXPECT_FALSE(exists("ok.idx"));
  // The dropped entries are gone from disk too, since the rewrite stores only what was kept in
  // memory.
  EXPECT_EQ(managed_list(), "[]\n");
}

TEST_F(ManagedDirectoryTest, CollectionOfLivingFilesOnlyTouchesNothing) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "a.idx");
  write_managed(dir, "b.idx");
  // Snapshots taken after the setup writes, so the comparison below sees only what the collection
  // adds. With nothing to delete it must neither sync nor rewrite.
  const int syncs = probe_->syncs;
  const int rewrites = probe_->writes_of(".managed.json");
  int calls = 0;
  auto result = dir.garbage_collect([&] {
    ++calls;
    // "meta.json" is living but not managed; such a name is simply ignored.
    return std::set<fs::path>{"a.idx", "b.idx", "meta.json"};
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(result.value().deleted_files.empty());
  EXPECT_TRUE(result.value().failed_to_delete_files.empty());
  EXPECT_EQ(probe_->syncs, syncs);
  EXPECT_EQ(probe_->writes_of(".managed.json"), rewrites);
  EXPECT_TRUE(exists("a.idx") && exists("b.idx"));
}

TEST_F(ManagedDirectoryTest, MissingFilesCountAsDeletedAndRefusedOnesStayManaged) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "busy.pos");
  write_managed(dir, "dead.pos");
  write_managed(dir, "live.pos");
  ASSERT_TRUE(dir.register_file_as_managed("never-created.idx").ok());
  // The refusal is an EBUSY error, unlike a missing file, which counts as deleted. So "busy.pos"
  // is reported as failed and stays in the list, while "never-created.idx" leaves it.
  probe_->undeletable.insert("busy.pos");
  const auto living = [] { return std::set<fs::path>{"live.pos"}; };

  auto first = dir.garbage_collect(living);
  ASSERT_TRUE(first.ok());
  const std::set<fs::path> deleted(first.value().deleted_files.begin(), first.value().deleted_files.end());
  EXPECT_EQ(deleted, (std::set<fs::path>{"dead.pos", "never-created.idx"}));
  EXPECT_EQ(first.value().failed_to_delete_files, std::vector<fs::path>{"busy.pos"});
  EXPECT_TRUE(exists("busy.pos"));
  EXPECT_FALSE(exists("dead.pos"));
  EXPECT_EQ(managed_list(), "[\"busy.pos\",\"live.pos\"]\n");

  // Once the refusal is lifted, the entry kept in the list is enough for the next collection to
  // retry the delete.
  probe_->undeletable.clear();
  auto second = dir.garbage_collect(living);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().deleted_files, std::vector<fs::path>{"busy.pos"});
  EXPECT_FALSE(exists("busy.pos"));
  EXPECT_EQ(managed_list(), "[\"live.pos\"]\n");
}

TEST_F(ManagedDirectoryTest, DeleteKeepsThePathManaged) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "a.idx");
  ASSERT_TRUE(dir.delete_file("a.idx").ok());
  EXPECT_FALSE(exists("a.idx"));
  EXPECT_EQ(managed_list(), "[\"a.idx\"]\n");
  // exists asks the folder and not the list, so it answers false although the name is still
  // managed.
  auto exists_now = dir.exists("a.idx");
  ASSERT_TRUE(exists_now.ok());
  EXPECT_FALSE(exists_now.value());
}

TEST_F(ManagedDirectoryTest, CollectionFailsWithoutTheMetaLockAndDeletesNothing) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "a.idx");
  probe_->fail_lock = true;
  bool called = false;
  auto result = dir.garbage_collect([&] {
    called = true;
    return std::set<fs::path>();
  });
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(result.error().kind(), QuillonError::Kind::kLockFailure);
  EXPECT_EQ(result.error().lock_error()->kind(), LockError::Kind::kIoError);
  // The lock is requested before the living files are computed. When it fails, the callback is not
  // run, so nothing can be chosen for deletion.
  EXPECT_FALSE(called);
  EXPECT_TRUE(exists("a.idx"));
  // The read lock was released: registration still works.
  ASSERT_TRUE(dir.register_file_as_managed("b.idx").ok());
}

TEST_F(ManagedDirectoryTest, MetaLockIsHeldWhileTheLivingFilesAreComputed) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "a.idx");
  auto other = MmapDirectory::open(folder_);
  ASSERT_TRUE(other.ok());
  // Same lock file as META_LOCK but non-blocking. A blocking request inside the callback would
  // wait for a lock that this very thread's collection holds, and the test would hang.
  const Lock try_meta_lock{META_LOCK.filepath, false};

  // Stays empty if the lock is granted during the collection, which makes the comparison with
  // kLockBusy fail.
  std::optional<LockError::Kind> during;
  auto result = dir.garbage_collect([&] {
    auto lock = other.value().acquire_lock(try_meta_lock);
    if (!lock.ok()) during = lock.error().kind();
    return std::set<fs::path>{"a.idx"};
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(during, LockError::Kind::kLockBusy);
  // Counts the collector's request only; `other` is a plain MmapDirectory that bypasses the probe.
  EXPECT_EQ(probe_->lock_acquisitions, 1);
  EXPECT_TRUE(other.value().acquire_lock(try_meta_lock).ok());
}

TEST_F(ManagedDirectoryTest, FileRegisteredDuringCollectionIsNotCollected) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "old.idx");
  ManagedDirectory clone = dir;
  std::atomic<bool> registered{false};
  // Declared outside the callback because the thread must be joined after garbage_collect returns.
  // It needs the list's write lock, which the collector's read lock blocks while the callback
  // runs; joining inside would deadlock.
  JoinHandle writer;
  auto result = dir.garbage_collect([&] {
    auto spawned = spawn_thread("late-writer", [&] {
      auto w = clone.open_write("late.idx");
      if (w.ok()) (void)w.value().terminate();
      registered = true;
    });
    if (!spawned.ok()) panic("spawn failed");
    writer = std::move(spawned).value();
    // Give the writer every chance to slip in; it must wait for the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(registered.load());
    return std::set<fs::path>();
  });
  ASSERT_TRUE(writer.join());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().deleted_files, std::vector<fs::path>{"old.idx"});
  EXPECT_TRUE(exists("late.idx"));
  // Holds whichever rewrite comes last: both write the shared set, which ends up containing
  // "late.idx" and no longer "old.idx".
  EXPECT_EQ(managed_list(), "[\"late.idx\"]\n");
}

TEST_F(ManagedDirectoryTest, FailedRewritesKeepThePathForTheNextOne) {
  ManagedDirectory dir = wrap();
  probe_->fail_atomic_write = true;
  auto writer = dir.open_write("a.idx");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind(), OpenWriteError::Kind::kIoError);
  // The failed write was that of the list, yet the error names the file the caller wanted to open.
  // That file is not created, since registration failed first.
  EXPECT_EQ(writer.error().path(), fs::path("a.idx"));
  EXPECT_EQ(writer.error().io()->raw_os_error(), ENOSPC);
  EXPECT_FALSE(exists("a.idx"));

  auto whole = dir.atomic_write("meta.json", as_bytes("{}"));
  ASSERT_FALSE(whole.ok());
  EXPECT_FALSE(exists("meta.json"));

  probe_->fail_atomic_write = false;
  ASSERT_TRUE(dir.register_file_as_managed("b.idx").ok());
  // One successful rewrite stores the whole set, including both names whose own rewrites failed.
  EXPECT_EQ(managed_list(), "[\"a.idx\",\"b.idx\",\"meta.json\"]\n");
}

TEST_F(ManagedDirectoryTest, CollectionReportsSyncAndRewriteFailuresAfterForgettingDeletedPaths) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "a.idx");
  write_managed(dir, "b.idx");
  // Switched on only after the files are written, because creating the list syncs the folder as
  // well.
  probe_->fail_sync = true;
  auto synced = dir.garbage_collect([] { return std::set<fs::path>{"b.idx"}; });
  ASSERT_FALSE(synced.ok());
  ASSERT_EQ(synced.error().kind(), QuillonError::Kind::kIoError);
  EXPECT_EQ((*synced.error().io_error())->raw_os_error(), EIO);
  EXPECT_FALSE(exists("a.idx"));
  // The file is gone but the list on disk still names it: the sync precedes the rewrite, so its
  // failure skips the rewrite. In memory the path is already forgotten.
  EXPECT_EQ(managed_list(), "[\"a.idx\",\"b.idx\"]\n");

  probe_->fail_sync = false;
  probe_->fail_atomic_write = true;
  auto rewritten = dir.garbage_collect([] { return std::set<fs::path>(); });
  ASSERT_FALSE(rewritten.ok());
  EXPECT_EQ((*rewritten.error().io_error())->raw_os_error(), ENOSPC);
  EXPECT_FALSE(exists("b.idx"));

  probe_->fail_atomic_write = false;
  ASSERT_TRUE(dir.register_file_as_managed("c.idx").ok());
  // Only "c.idx" remains, which shows that "a.idx" and "b.idx" had left the set in memory despite
  // the two failed collections.
  EXPECT_EQ(managed_list(), "[\"c.idx\"]\n");
}

TEST_F(ManagedDirectoryTest, PanicDuringRegistrationPoisonsTheList) {
  ManagedDirectory dir = wrap();
  probe_->panic_in_atomic_write = true;
  EXPECT_EQ(panic_message([&] { (void)dir.register_file_as_managed("a.idx"); }), "disk driver exploded");
  // Cleared so that the panics below can come only from the poisoned lock and not from the probe.
  probe_->panic_in_atomic_write = false;
  EXPECT_EQ(panic_message([&] { (void)dir.register_file_as_managed("b.idx"); }), "Managed file lock poisoned");
  EXPECT_EQ(panic_message([&] { (void)dir.open_write("c.idx"); }), "Managed file lock poisoned");
  EXPECT_EQ(panic_message([&] { (void)dir.garbage_collect([] { return std::set<fs::path>(); }); }),
            "Managed directory rlock poisoned in garbage collect.");
  // Hidden names never reach the lock.
  EXPECT_TRUE(dir.register_file_as_managed(".quillon-writer.lock").ok());
}

TEST_F(ManagedDirectoryTest, ListPoisonedWhileDeletingStopsTheRewrite) {
  ManagedDirectory dir = wrap();
  write_managed(dir, "a.idx");
  // While the collector deletes (no lock held), another user panics inside
  // the write lock.
  probe_->on_delete = [&] {
    probe_->panic_in_atomic_write = true;
    (void)panic_message([&] { (void)dir.register_file_as_managed("b.idx"); });
    probe_->panic_in_atomic_write = false;
  };
  // The inner panic is caught in the hook, so the delete goes ahead. The collector then stops when
  // it needs the write lock to forget the deleted path, with a message different from the one for
  // its read lock.
  EXPECT_EQ(panic_message([&] { (void)dir.garbage_collect([] { return std::set<fs::path>(); }); }),
            "Managed directory wlock poisoned (2).");
  // The hook refers to the local `dir`, while the Probe lives on in the fixture, so it is dropped
  // before `dir` is destroyed.
  probe_->on_delete = nullptr;
}

// Registers through a boxed clone and through a copy, then collects through the original. Each
// change must be visible to the others at once, without reloading the list.
TEST_F(ManagedDirectoryTest, ClonesShareTheList) {
  ManagedDirectory dir = wrap();
  std::unique_ptr<Directory> boxed = dir.box_clone();
  ASSERT_TRUE(boxed->atomic_write("meta.json", as_bytes("{}")).ok());
  ManagedDirectory copy = dir;
  write_managed(copy, "a.idx");
  EXPECT_EQ(managed_list(), "[\"a.idx\",\"meta.json\"]\n");

  auto result = dir.garbage_collect([] { return std::set<fs::path>{"meta.json"}; });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().deleted_files, std::vector<fs::path>{"a.idx"});

  const std::string text = boxed->fmt();
  EXPECT_TRUE(text.starts_with("ManagedDirectory { directory: MmapDirectory(")) << text;
  EXPECT_NE(text.find("meta_informations: RwLock { data: MetaInformation { managed_paths: {\"meta.json\"} }"),
            std::string::npos)
      << text;
}

TEST_F(ManagedDirectoryTest, ListSurvivesReopening) {
  {
    // The inner scope destroys the first directory, so the second can know the names only from
    // disk. The quote in the name must be escaped on writing and restored on reading for the
    // delete to find the file.
    ManagedDirectory dir = wrap();
    write_managed(dir, "a\"quoted name.idx");
    write_managed(dir, "b.idx");
  }
  ManagedDirectory reopened = wrap();
  auto result = reopened.garbage_collect([] { return std::set<fs::path>{"b.idx"}; });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().deleted_files, std::vector<fs::path>{"a\"quoted name.idx"});
  EXPECT_FALSE(exists("a\"quoted name.idx"));
}

}  // namespace
}  // namespace quillon
