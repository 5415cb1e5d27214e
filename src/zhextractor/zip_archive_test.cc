/*
 * Runs ZipArchive over small fixture archives, some of them altered in memory, and checks both the
 * contents and the kind and text of failures. Most cases follow the same path: load the bytes,
 * open, then read an entry. Damage to an entry is expected to surface in the read and damage to
 * the directory already in open. The loaded string has to outlive the archive, which only borrows
 * it.
 */
#include "src/zhextractor/zip_archive.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/common/testing/test_util.h"
#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor_fuzz_check.h"

namespace nimbat::zhextractor {
namespace {

using testing_util::fixture;

std::string file(std::string_view name) { return quillon::testing_util::read_file(fixture(name)); }

// The sentence is 50 characters long with its trailing space, so the whole text is 1000 bytes.
const std::string kExpected = [] {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "Zip method check: the same text in every archive. ";
  return s;
}();

TEST(ZipArchiveTest, EveryClaimedMethodDecompresses) {
  for (const char* name : {"method_stored.zip", "method_deflate.zip", "method_bzip2.zip", "method_lzma.zip",
                           "method_xz.zip", "method_zstd.zip", "method_ppmd.zip", "method_deflate64.zip"}) {
    SCOPED_TRACE(name);
    const std::string bytes = file(name);
    auto archive = ZipArchive::open(bytes);
    ASSERT_TRUE(archive.ok()) << archive.error().message;
    ASSERT_EQ(archive->entries().size(), 1u);
    // Reading by name also exercises find; most other cases read by index.
    auto content = archive->read(std::string_view("hello.txt"));
    ASSERT_TRUE(content.ok()) << zip_error_text(content.error());
    EXPECT_EQ(*content, kExpected);
  }
}

TEST(ZipArchiveTest, Deflate64FarMatchesAndLongLengths) {
  // 34,000 letters twice (the second copy matches 34,000 bytes back, beyond
  // Deflate's 32 KiB), then 100,000 times "a" (lengths beyond 258). The
  // reader checks size and CRC-32 of what it decompressed.
  const std::string bytes = file("method_deflate64_large.zip");
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(archive->entries()[0].method, kZipDeflate64);
  auto content = archive->read(size_t{0});
  ASSERT_TRUE(content.ok()) << zip_error_text(content.error());
  // 34,000 + 34,000 + 100,000; the run of "a" therefore starts at 68,000.
  ASSERT_EQ(content->size(), 168000u);
  EXPECT_EQ(content->substr(0, 34000), content->substr(34000, 34000));
  EXPECT_EQ(content->substr(68000), std::string(100000, 'a'));
}

TEST(ZipArchiveTest, OtherMethodsAreReportedUnsupported) {
  // The stored fixture with its method changed to 6 (implode) in both headers.
  std::string bytes = file("method_stored.zip");
  bytes[8] = 6;
  // The method is at offset 8 of a local header and at offset 10 of a central one. The reader
  // takes it from the central header, so this change is the one that decides the outcome.
  bytes[bytes.find("PK\x01\x02") + 10] = 6;
  auto archive = ZipArchive::open(bytes);
  // Opening succeeds because the method is judged only when the entry is read.
  ASSERT_TRUE(archive.ok());
  auto content = archive->read(size_t{0});
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().kind, ZipError::Kind::kUnsupported);
  EXPECT_EQ(zip_error_text(content.error()), "unsupported Zip archive: compression method 6 of hello.txt");
}

TEST(ZipArchiveTest, DamagedEntriesAreRefused) {
  struct Case {
    const char* name;
    ZipError::Kind kind;
    const char* message;
  };
  // Each case stops at a different check: the first at the size comparison after decoding, the
  // second at the checksum that follows it, and the third before decoding starts, since 4,194,304
  // / 4,080 is 1028.
  const Case cases[] = {
      {"lying_size.zip", ZipError::Kind::kInvalidArchive, "hello.txt decompresses to a size other than the declared 999"},
      {"bad_crc.zip", ZipError::Kind::kInvalidArchive, "CRC-32 mismatch in hello.txt"},
      // 4 MiB of zeros in 4 KiB: a ratio no document part has.
      {"ratio_bomb.zip", ZipError::Kind::kTooLarge, "word/document.xml claims 4194304 bytes from 4080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = file(c.name);
    auto archive = ZipArchive::open(bytes);
    ASSERT_TRUE(archive.ok());
    auto content = archive->read(size_t{0});
    ASSERT_FALSE(content.ok());
    EXPECT_EQ(content.error().kind, c.kind);
    EXPECT_EQ(content.error().message, c.message);
  }
}

TEST(ZipArchiveTest, ArchiveStructureIsChecked) {
  const std::string good = file("method_stored.zip");
  EXPECT_FALSE(ZipArchive::open("").ok());
  EXPECT_FALSE(ZipArchive::open("not a zip file at all, just some text").ok());
  // Cut inside the central directory.
  EXPECT_FALSE(ZipArchive::open(good.substr(0, good.size() - 30)).ok());
  // A central directory offset past the end.
  std::string moved = good;
  // Without an archive comment, the directory offset occupies the 4 bytes that start 6 from the
  // end, so this changes its lowest byte.
  moved[moved.size() - 6] = '\x7F';
  EXPECT_FALSE(ZipArchive::open(moved).ok());
  // A local header offset that points at nothing.
  std::string wrong_offset = good;
  const size_t central = wrong_offset.find("PK\x01\x02");
  // Offset 42 of a central header holds the low byte of the local header offset, here set to 16.
  wrong_offset[central + 42] = '\x10';
  auto archive = ZipArchive::open(wrong_offset);
  // Opening does not look at local headers, so the wrong offset shows up only in the two calls
  // below.
  ASSERT_TRUE(archive.ok());
  EXPECT_FALSE(archive->check_local_header(0).ok());
  EXPECT_FALSE(archive->read(size_t{0}).ok());
  // The name lookup fails before any local header is read, so the damage does not affect this
  // result.
  auto missing = archive->read(std::string_view("other.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ZipError::Kind::kNotFound);
}

TEST(ZipArchiveTest, BytesBeforeTheArchiveShiftEveryOffset) {
  // The stub is 15 bytes long, so the directory and the local header both lie 15 bytes beyond
  // their stored offsets. The read succeeds only if both are shifted.
  const std::string shifted = "#!/bin/sh stub\n" + file("method_deflate.zip");
  auto archive = ZipArchive::open(shifted);
  ASSERT_TRUE(archive.ok());
  auto content = archive->read(size_t{0});
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, kExpected);
}

}  // namespace
}  // namespace nimbat::zhextractor
