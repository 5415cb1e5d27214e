/*
 * Tests composite files in both directions: exact bytes produced by the writer, sections read back
 * through open, and hand-built files whose tables are damaged. Most cases write into a shared
 * in-memory vector, close the writer, then open a slice over that vector's bytes. Two helpers,
 * composite and le32, build files that the writer itself would not produce, such as ones with a
 * wrong length word. The byte tables use VInts whose last byte has the high bit set, so 0x80 is 0
 * and 0x8A is 10.
 */
#include "engine/directory/composite_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/directory/footer.h"

namespace quillon {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

FileSlice slice_of(const std::vector<uint8_t>& bytes) { return FileSlice::from_bytes(OwnedBytes::from_vec(bytes)); }

// A failed read is recorded as a test failure, but the function still goes on to take the value,
// since EXPECT does not stop it.
std::string read_all(const FileSlice& slice) {
  auto bytes = slice.read_bytes();
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes.value().as_string_view());
}

// A composite writer whose file lands in `out`, without a footer.
CompositeWrite composite_into(const std::shared_ptr<std::vector<uint8_t>>& out) {
  // The vector is shared between test and writer, so the test can inspect the bytes once close has
  // pushed them out of the buffer.
  return CompositeWrite::wrap(WritePtr(std::make_unique<VecWriter>(out)));
}

TEST(CompositeFileTest, NoSectionIsCountThenTableLength) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto writer = composite_into(out);
  ASSERT_TRUE(writer.close().ok());
  // 0x80 is the count 0, and the remaining four bytes state a table length of 1. Even a file
  // without sections therefore takes five bytes.
  EXPECT_EQ(*out, (std::vector<uint8_t>{0x80, 0x01, 0x00, 0x00, 0x00}));

  auto file = CompositeFile::open(slice_of(*out));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file.value().open_read(0).has_value());
  EXPECT_FALSE(file.value().open_read_with_idx(0, 1).has_value());
}

TEST(CompositeFileTest, CloseTerminatesTheWritePtrSoTheFooterFollowsTheTable) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  // FooterProxy sits beneath the composite writer, so the footer is appended only if close passes
  // termination down. Without it, extract_footer would find no footer to strip.
  auto writer = CompositeWrite::wrap(WritePtr(std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out))));
  ASSERT_TRUE(writer.for_field(3).write_all("xyz").ok());
  ASSERT_TRUE(writer.close().ok());

  auto extracted = Footer::extract_footer(slice_of(*out));
  ASSERT_TRUE(extracted.ok());
  // 3 section bytes, then n = 1, delta 0, field 3, idx 0, and the length 7.
  const std::vector<uint8_t> body = {'x', 'y', 'z', 0x81, 0x80, 3, 0, 0, 0, 0x80, 7, 0, 0, 0};
  EXPECT_EQ(read_all(extracted.value().second), std::string(body.begin(), body.end()));
  auto file = CompositeFile::open(extracted.value().second);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(read_all(*file.value().open_read(3)), "xyz");
}

TEST(CompositeFileTest, DeltasOfTenAndThreeHundredByteSections) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto writer = composite_into(out);
  ASSERT_TRUE(writer.for_field(0).write_all(std::string(10, 'a')).ok());
  auto& second = writer.for_field(1);
  // The count belongs to the whole file, not to the section: the second section begins with the 10
  // bytes of the first already counted.
  EXPECT_EQ(second.written_bytes(), 10u);
  ASSERT_TRUE(second.write_all(std::string(300, 'b')).ok());
  EXPECT_EQ(second.written_bytes(), 310u);
  ASSERT_TRUE(writer.close().ok());

  // The 13 table bytes are one for the count and six for each of two entries (delta 1, field 4,
  // idx 1). The other 4 are the length word.
  ASSERT_EQ(out->size(), 310u + 13u + 4u);
  const std::vector<uint8_t> table(out->begin() + 310, out->end());
  EXPECT_EQ(table, (std::vector<uint8_t>{0x82,                           // two sections
                                         0x80, 0, 0, 0, 0, 0x80,         // start 0, field 0, idx 0
                                         0x8A, 1, 0, 0, 0, 0x80,         // start 10, field 1, idx 0
                                         13, 0, 0, 0}));                 // table length

  auto file = CompositeFile::open(slice_of(*out));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(read_all(*file.value().open_read(0)), std::string(10, 'a'));
  EXPECT_EQ(read_all(*file.value().open_read(1)), std::string(300, 'b'));
}

TEST(CompositeFileTest, SectionsWithIndicesReadBackExactly) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto writer = composite_into(out);
  ASSERT_TRUE(writer.for_field_with_idx(0, 0).write_all("zero").ok());
  ASSERT_TRUE(writer.for_field_with_idx(2, 0).write_all("two-a").ok());
  ASSERT_TRUE(writer.for_field_with_idx(2, 1).write_all("two-b!").ok());
  // Nothing is written here, so the next section starts at the same offset, 15 (4 + 5 + 6), and
  // its stored delta is 0. The idx 300 also exceeds 127, which makes its VInt two bytes long.
  writer.for_field_with_idx(5, 300);  // left empty
  const std::vector<uint8_t> norms = {9, 8, 7};
  ASSERT_TRUE(writer.write_field_section(7, norms).ok());
  ASSERT_TRUE(writer.close().ok());

  auto opened = CompositeFile::open(slice_of(*out));
  ASSERT_TRUE(opened.ok());
  const CompositeFile& file = opened.value();
  EXPECT_EQ(read_all(*file.open_read_with_idx(0, 0)), "zero");
  EXPECT_EQ(read_all(*file.open_read_with_idx(2, 0)), "two-a");
  EXPECT_EQ(read_all(*file.open_read_with_idx(2, 1)), "two-b!");
  EXPECT_EQ(read_all(*file.open_read(7)), "\x09\x08\x07");
  auto empty = file.open_read_with_idx(5, 300);
  // The section was started, so it must be found, with length 0, rather than reported as missing.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_FALSE(file.open_read(1).has_value());
  // Field 5 exists only with idx 300, while open_read asks for idx 0. The lookup needs both parts
  // of the address to match.
  EXPECT_FALSE(file.open_read(5).has_value());
  EXPECT_FALSE(file.open_read_with_idx(2, 2).has_value());
}

TEST(CompositeFileTest, StartingASectionTwiceIsABrokenInvariant) {
  const std::string message = "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)";
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto writer = composite_into(out);
  writer.for_field_with_idx(4, 1);
  writer.for_field(4);  // another idx: fine
  try {
    // Clashes with the first section even though neither has any bytes: an address is taken as
    // soon as it is started.
    writer.for_field_with_idx(4, 1);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), message);
  }
  // write_field_section uses idx 0, so it collides with for_field(4) above. The panic comes before
  // any byte is written, so there is no result to examine.
  try {
    (void)writer.write_field_section(4, bytes_of("x"));
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), message);
  }
}

// Fails on write alone. Flush and termination succeed, so a "device gone" error seen by a test
// must have come from writing bytes out.
class FailingWriter final : public TerminatingWrite {
 public:
  Result<size_t, IoError> write(std::span<const uint8_t>) override {
    return IoError(IoErrorKind::kOther, "device gone");
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override { return {}; }
};

TEST(CompositeFileTest, WriteErrorsAreReturned) {
  auto writer = CompositeWrite::wrap(WritePtr(std::make_unique<FailingWriter>()));
  // Small writes sit in the buffer; the failure shows when it is written out.
  ASSERT_TRUE(writer.for_field(0).write_all("abc").ok());
  // Closing adds the table to the buffered bytes and flushes, which is the first time the failing
  // writer is reached.
  auto closed = writer.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "device gone");

  auto direct = CompositeWrite::wrap(WritePtr(std::make_unique<FailingWriter>()));
  // This call flushes by itself, so the error shows up at once, without a close.
  auto section = direct.write_field_section(0, bytes_of("abc"));
  ASSERT_FALSE(section.ok());
  EXPECT_EQ(section.error().message(), "device gone");
}

// Builds the length word independently of the code under test, lowest byte first: 7 becomes 7, 0,
// 0, 0.
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// `sections` bytes of section area, then `table`, then its length (or
// `stated_len` when given).
std::vector<uint8_t> composite(size_t sections, std::vector<uint8_t> table,
                               std::optional<uint32_t> stated_len = std::nullopt) {
  // The section area is filler, since the damaged cases are meant to fail before any section is
  // read.
  std::vector<uint8_t> out(sections, 'S');
  out.insert(out.end(), table.begin(), table.end());
  const auto len = le32(stated_len.value_or(static_cast<uint32_t>(table.size())));
  out.insert(out.end(), len.begin(), len.end());
  return out;
}

TEST(CompositeFileTest, ALaterEntryForTheSameAddressWins) {
  // Sections start at 0 (field 1), 4 (field 2) and 6 (field 1 again) in a
  // 10-byte section area.
  std::vector<uint8_t> area = {'a', 'a', 'a', 'a', 'b', 'b', 'c', 'c', 'c', 'c'};
  std::vector<uint8_t> file = area;
  // Three entries with deltas 0, 4 and 2, giving starts 0, 4 and 6. Field 1 first gets 0..4, which
  // its second entry replaces with 6..10. Field 2 still ends at 6, because ranges are computed
  // from the entry list, including entries whose address repeats.
  const std::vector<uint8_t> table = {0x83, 0x80, 1, 0, 0, 0, 0x80, 0x84, 2, 0, 0, 0, 0x80, 0x82, 1, 0, 0, 0, 0x80};
  file.insert(file.end(), table.begin(), table.end());
  const auto len = le32(static_cast<uint32_t>(table.size()));
  file.insert(file.end(), len.begin(), len.end());

  auto opened = CompositeFile::open(slice_of(file));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(read_all(*opened.value().open_read(1)), "cccc");
  EXPECT_EQ(read_all(*opened.value().open_read(2)), "bb");
}

struct DamagedCase {
  std::string name;
  std::vector<uint8_t> file;
  QuillonError::Kind kind;
  std::string detail;  // I/O message or corruption comment prefix
};

// Each case breaks one step of open, roughly in the order the steps run: length word, table
// length, count, then the parts of an entry. For "second start past the table" the area has 3
// bytes and the first delta is 1, so the second delta, 3, exceeds the 2 that remain. In "huge
// count, tiny table" the count decodes to 2^63 - 1, yet reading stops at the first missing delta.
TEST(CompositeFileTest, DamagedTablesAreRefusedWithoutReadingOutOfBounds) {
  const std::vector<DamagedCase> cases = {
      {"shorter than the length word", {0x80, 0x01, 0x00}, QuillonError::Kind::kIoError,
       "failed to fill whole buffer"},
      {"empty", {}, QuillonError::Kind::kIoError, "failed to fill whole buffer"},
      {"table longer than the file", composite(2, {0x80}, 4), QuillonError::Kind::kDataCorruption,
       "composite file table of 4 bytes does not fit in a file of 7 bytes"},
      {"table length near 2^32", composite(0, {0x80}, 0xFFFFFFFF), QuillonError::Kind::kDataCorruption,
       "composite file table of 4294967295 bytes"},
      {"empty table", composite(3, {}), QuillonError::Kind::kIoError, "Reach end of buffer while reading VInt"},
      {"count promises more entries", composite(3, {0x85, 0x80, 0, 0, 0, 0, 0x80}), QuillonError::Kind::kIoError,
       "Reach end of buffer while reading VInt"},
      {"huge count, tiny table", composite(3, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}),
       QuillonError::Kind::kIoError, "Reach end of buffer while reading VInt"},
      {"field cut short", composite(3, {0x81, 0x80, 1, 0}), QuillonError::Kind::kIoError,
       "failed to fill whole buffer"},
      {"idx cut short", composite(3, {0x81, 0x80, 1, 0, 0, 0, 0x05}), QuillonError::Kind::kIoError,
       "Reach end of buffer while reading VInt"},
      {"start past the table", composite(3, {0x81, 0x84, 1, 0, 0, 0, 0x80}), QuillonError::Kind::kDataCorruption,
       "composite file section 0 starts past the section table"},
      {"second start past the table", composite(3, {0x82, 0x81, 1, 0, 0, 0, 0x80, 0x83, 2, 0, 0, 0, 0x80}),
       QuillonError::Kind::kDataCorruption, "composite file section 1 starts past the section table"},
      // 2^64 - 1: adding it to an offset would wrap.
      {"start near 2^64",
       composite(3, {0x82, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 1, 0, 0, 0, 0x80, 0x81, 2, 0,
                     0, 0, 0x80}),
       QuillonError::Kind::kDataCorruption, "composite file section 0 starts past the section table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompositeFile::open(slice_of(c.file));
    ASSERT_FALSE(r.ok());
    // Stops the test on a mismatch, because the branches below read the error as the expected
    // kind.
    ASSERT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (c.kind == QuillonError::Kind::kIoError) {
      EXPECT_EQ((*r.error().io_error())->message(), c.detail);
    } else {
      // rfind with position 0 matches only at the start, making this a prefix test. Cases may
      // therefore leave out the end of a long message.
      EXPECT_EQ(r.error().data_corruption()->comment().rfind(c.detail, 0), 0u) << r.error().to_string();
    }
  }
}

TEST(CompositeFileTest, SectionsComeFromTheSliceNotTheWholeFile) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto writer = composite_into(out);
  ASSERT_TRUE(writer.for_field(0).write_all("inner").ok());
  ASSERT_TRUE(writer.close().ok());
  std::vector<uint8_t> padded = bytes_of("prefix");
  padded.insert(padded.end(), out->begin(), out->end());
  padded.push_back('!');
  // Cuts off the 6 bytes of "prefix" and the trailing '!'. Open must find the length word at the
  // end of the slice and count section offsets from its beginning; using positions of the
  // underlying buffer would return other bytes.
  auto slice = slice_of(padded).slice(6, 6 + out->size());

  auto file = CompositeFile::open(slice);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(read_all(*file.value().open_read(0)), "inner");
}

TEST(CompositeFileTest, EmptyHasNoSection) {
  const CompositeFile file = CompositeFile::empty();
  EXPECT_FALSE(file.open_read(0).has_value());
  EXPECT_FALSE(file.open_read_with_idx(1, 2).has_value());
}

}  // namespace
}  // namespace quillon
