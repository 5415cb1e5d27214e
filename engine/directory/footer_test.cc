/*
 * Checks the trailer that FooterProxy appends to a file: JSON text with a version and a crc, then
 * the text's length and a magic number, both as little-endian 32-bit words. Writing goes through
 * the proxy into memory, and the result is compared byte for byte or read back with
 * Footer::extract_footer. Damaged input is built by hand from small helpers, which let a test lie
 * about the length, the magic or the text separately. ChoppyWriter plays a disk that takes little
 * at a time or fails, so that the proxy's counting and clean-up can be seen from outside.
 */
#include "engine/directory/footer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/common/crc32.h"
#include "engine/common/panic.h"

namespace quillon {
namespace {

std::string as_string(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lowest byte first, whatever the host's byte order: the cast keeps the low 8 bits of each shift.
// For example 76 (0x4C) gives 4C 00 00 00.
std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// Writes `body` through a WritePtr over a FooterProxy into memory.
std::string write_with_footer(const std::string& body) {
  // Shared with the writer, because terminating gives the writer up and the bytes must still be
  // readable afterwards.
  auto out = std::make_shared<std::vector<uint8_t>>();
  WritePtr writer(std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out)));
  // EXPECT and not ASSERT: the fatal form returns without a value, which compiles only where the
  // return type is void.
  EXPECT_TRUE(writer.write_all(body).ok());
  EXPECT_TRUE(writer.terminate().ok());
  return as_string(*out);
}

// Callers pass temporaries and read the body later, so the slice has to own its bytes rather than
// point into `bytes`.
FileSlice slice_of(const std::string& bytes) { return FileSlice::from_bytes(OwnedBytes::from_string(bytes)); }

// A file whose trailer claims `footer_len` and ends with `magic`.
std::string with_trailer(std::string prefix, uint32_t footer_len, uint32_t magic = FOOTER_MAGIC) {
  return prefix + le32(footer_len) + le32(magic);
}

// The length word matches `text` here, so a refusal can come only from the text itself.
std::string file_with_footer_text(const std::string& body, const std::string& text) {
  return with_trailer(body + text, static_cast<uint32_t>(text.size()));
}

constexpr const char* kFooterCrc0 =
    "{\"version\":{\"major\":0,\"minor\":1,\"patch\":0,\"index_format_version\":7},\"crc\":0}";

// Fixes the layout on disk. The text has 76 = 0x4C bytes, the length word says so, the magic
// follows, and 0 + 76 + 8 makes 84 bytes in total.
TEST(FooterTest, EmptyBodyGivesExactBytes) {
  const std::string file = write_with_footer("");
  const std::string expected = std::string(kFooterCrc0) + std::string("\x4C\x00\x00\x00\x39\x05\x00\x00", 8);
  EXPECT_EQ(std::string(kFooterCrc0).size(), 76u);
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file.size(), 84u);

  auto extracted = Footer::extract_footer(slice_of(file));
  ASSERT_TRUE(extracted.ok()) << extracted.error().to_string();
  EXPECT_EQ(extracted.value().first, Footer::with_crc(0));
  EXPECT_EQ(extracted.value().second.len(), 0u);
}

// A nine-digit crc takes 8 characters more than a single 0, so the text grows from 76 to 84 = 0x54
// bytes and the file to 3 + 84 + 8 = 95.
TEST(FooterTest, AbcBodyGivesExactBytes) {
  const std::string file = write_with_footer("abc");
  const std::string text =
      "{\"version\":{\"major\":0,\"minor\":1,\"patch\":0,\"index_format_version\":7},\"crc\":891568578}";
  EXPECT_EQ(text.size(), 84u);
  EXPECT_EQ(file, "abc" + text + std::string("\x54\x00\x00\x00\x39\x05\x00\x00", 8));
  EXPECT_EQ(file.size(), 95u);

  auto extracted = Footer::extract_footer(slice_of(file));
  ASSERT_TRUE(extracted.ok());
  EXPECT_EQ(extracted.value().first.crc, 891568578u);
  EXPECT_EQ(extracted.value().first.version, VERSION);
  auto body = extracted.value().second.read_bytes();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value().as_string_view(), "abc");
}

// The crc must not depend on how the body is cut into writes: chunks of 5000, 10000 and 15000
// bytes have to give the crc32 of the whole 30000.
TEST(FooterTest, CrcCoversBodyWrittenAcrossManyBufferFlushes) {
  std::string body;
  for (int i = 0; i < 30000; ++i) body.push_back(static_cast<char>(i * 7 + i / 251));
  auto out = std::make_shared<std::vector<uint8_t>>();
  WritePtr writer(std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out)));
  // Mixed sizes: some go through the buffer, one bypasses it.
  ASSERT_TRUE(writer.write_all(std::string_view(body).substr(0, 5000)).ok());
  ASSERT_TRUE(writer.write_all(std::string_view(body).substr(5000, 10000)).ok());
  ASSERT_TRUE(writer.write_all(std::string_view(body).substr(15000)).ok());
  ASSERT_TRUE(writer.terminate().ok());

  auto extracted = Footer::extract_footer(slice_of(as_string(*out)));
  ASSERT_TRUE(extracted.ok());
  EXPECT_EQ(extracted.value().first.crc, crc32(body));
  auto read = extracted.value().second.read_bytes();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().as_string_view(), body);
}

// Accepts at most `max_chunk` bytes per write and fails the calls listed in
// `fail_on` (counted from 0); records whether it was destroyed.
class ChoppyWriter final : public TerminatingWrite {
 public:
  // `out` and `destroyed` are shared with the test, which reads both after the proxy has destroyed
  // this writer.
  ChoppyWriter(std::shared_ptr<std::vector<uint8_t>> out, size_t max_chunk, std::vector<int> fail_on,
               std::shared_ptr<bool> destroyed)
      : out_(std::move(out)), max_chunk_(max_chunk), fail_on_(std::move(fail_on)), destroyed_(std::move(destroyed)) {}
  ~ChoppyWriter() override { *destroyed_ = true; }

  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override {
    // A failing call uses up its number too, so with `fail_on` = {1} the retry is call 2 and
    // succeeds.
    const int call = calls_++;
    for (int f : fail_on_) {
      if (f == call) return IoError(IoErrorKind::kOther, "disk full");
    }
    // A short write is reported through the returned count, and the caller has to send the rest.
    // With `max_chunk_` 3, an 11-byte request stores 3 bytes and returns 3.
    const size_t n = std::min(bytes.size(), max_chunk_);
    out_->insert(out_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> terminate_ref() override {
    terminated_count_++;
    return {};
  }

 private:
  std::shared_ptr<std::vector<uint8_t>> out_;
  size_t max_chunk_;
  std::vector<int> fail_on_;
  std::shared_ptr<bool> destroyed_;
  int calls_ = 0;
  int terminated_count_ = 0;
};

// The crc may advance only by the count that the inner writer returns. Call 0 takes `hel` of the
// 11 bytes, call 1 fails and adds nothing, and `write_all` then sends the other 8 as 3, 3 and 2.
// Hashing the whole request, or the failed one, would give a crc that differs from that of the
// bytes stored.
TEST(FooterProxyTest, CrcCountsOnlyBytesTheInnerWriterAccepted) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto destroyed = std::make_shared<bool>(false);
  // Call 1 fails; every accepted write takes at most 3 bytes.
  FooterProxy proxy(std::make_unique<ChoppyWriter>(out, 3, std::vector<int>{1}, destroyed));
  const std::string body = "hello world";
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());

  auto first = proxy.write(bytes);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 3u);
  auto failed = proxy.write(bytes.subspan(3));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk full");
  ASSERT_TRUE(proxy.write_all(bytes.subspan(3)).ok());
  // The footer goes through the same 3-byte writer, so termination has to cope with short writes
  // as well, or the extraction below fails.
  ASSERT_TRUE(proxy.terminate_ref().ok());
  // Termination gives up the inner writer, even though the proxy itself is still alive here.
  EXPECT_TRUE(*destroyed);

  auto extracted = Footer::extract_footer(slice_of(as_string(*out)));
  ASSERT_TRUE(extracted.ok()) << extracted.error().to_string();
  EXPECT_EQ(extracted.value().first.crc, crc32(body));
}

// A failed footer write must still free the inner writer, as the proxy can do nothing more with
// it. Afterwards terminating, flushing and writing all panic, so nothing can be added behind a
// partial footer.
TEST(FooterProxyTest, FailedTerminationReturnsErrorAndReleasesInnerWriter) {
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto destroyed = std::make_shared<bool>(false);
  // Call 0 is the footer text.
  FooterProxy proxy(std::make_unique<ChoppyWriter>(out, 1000, std::vector<int>{0}, destroyed));
  auto r = proxy.terminate_ref();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_TRUE(*destroyed);
  // The footer is incomplete, and the proxy is finished for good.
  EXPECT_THROW((void)proxy.terminate_ref(), Panic);
  EXPECT_THROW((void)proxy.flush(), Panic);
  const uint8_t byte = 0;
  EXPECT_THROW((void)proxy.write(std::span<const uint8_t>(&byte, 1)), Panic);
}

struct ExtractCase {
  std::string name;
  std::string file;
  IoErrorKind kind;
  std::string message;
};

// The trailer is judged from the end backwards: the magic, the length's upper limit, and then
// whether the file can hold that much. The limit is 50000 inclusive, so 50001 is invalid data
// whatever the file size, while 50000 passes on and fails because 50000 + 8 bytes are needed and
// the file has 12.
TEST(FooterTest, ExtractRefusesDamagedTrailers) {
  const std::string magic_message =
      "Footer magic byte mismatch. File corrupted or index was created using old an quillon version which is not "
      "supported anymore. Please use quillon 0.15 or above to recreate the index.";
  const std::vector<ExtractCase> cases = {
      {"empty", "", IoErrorKind::kUnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"two bytes", "ab", IoErrorKind::kUnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=2)."},
      {"three bytes", "abc", IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      // Only the magic: the length word would lie before the file.
      {"magic only", le32(FOOTER_MAGIC), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 8 bytes (len=4)."},
      {"seven bytes", "xyz" + le32(FOOTER_MAGIC), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 8 bytes (len=7)."},
      {"bad magic", file_with_footer_text("body", kFooterCrc0).substr(0, 88) + le32(1338),
       IoErrorKind::kInvalidData, magic_message},
      {"no footer at all", std::string(200, 'x'), IoErrorKind::kInvalidData, magic_message},
      // Checked before the file length.
      {"footer too long", with_trailer("tiny", 50001), IoErrorKind::kInvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was created "
       "with a different & old version of quillon."},
      {"longest footer passes the limit", with_trailer("tiny", 50000), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {"footer longer than file", with_trailer(std::string(99, 'x'), 100), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=108)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure the case sits right at the boundary: 99 + 8 = 107 bytes, one less than the 100 +
    // 8 that the trailer asks for.
    if (c.name == "footer longer than file") {
      ASSERT_EQ(c.file.size(), 107u);
    }
    auto r = Footer::extract_footer(slice_of(c.file));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(FooterTest, ExtractNeverReadsOutsideASliceOfALargerFile) {
  // The slice [10, 17) of a buffer whose neighbours hold a valid trailer:
  // the reader must judge the slice alone.
  const std::string full = write_with_footer("0123456789");
  // These are the file's last 7 bytes. The missing eighth lies just before the slice in the same
  // buffer, so a reader that stepped back past the start would find a valid trailer and go on.
  auto slice = slice_of(full).slice(full.size() - 7, full.size());
  auto r = Footer::extract_footer(slice);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kUnexpectedEof);

  // A valid file cut out of a larger buffer gives a body relative to it.
  const std::string padded = "garbage" + full + "trailing";
  auto inner = slice_of(padded).slice(7, 7 + full.size());
  auto ok = Footer::extract_footer(inner);
  ASSERT_TRUE(ok.ok());
  auto body = ok.value().second.read_bytes();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value().as_string_view(), "0123456789");
}

TEST(FooterTest, ReadingIsLenient) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"keys reversed",
       "{\"crc\":5,\"version\":{\"index_format_version\":7,\"patch\":0,\"minor\":1,\"major\":0}}"},
      {"white space", " \n{ \"version\" :\t{\"major\" : 0 ,\"minor\":1,\"patch\":0,\"index_format_version\":7} ,\r\n "
                      "\"crc\" : 5 } \n"},
      {"unknown keys with nested values",
       "{\"extra\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":\"x\\\"}\"},\"version\":{\"major\":0,\"minor\":1,"
       "\"patch\":0,\"index_format_version\":7,\"build\":[true,false]},\"crc\":5,\"tail\":-0.5}"},
      // Records may also be written as arrays of their members in order.
      {"positional form", "[[0,1,0,7],5]"},
      {"positional version", "{\"version\":[0,1,0,7],\"crc\":5}"},
  };
  for (const auto& [name, text] : accepted) {
    SCOPED_TRACE(name);
    auto r = Footer::extract_footer(slice_of(file_with_footer_text("body", text)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Extraction hands back the crc as written, here 5, and does not compare it with the body;
    // checking it is a separate step.
    EXPECT_EQ(r.value().first, (Footer{Version{0, 1, 0, 7}, 5}));
    EXPECT_EQ(r.value().second.len(), 4u);
  }
}

// Skipping an unknown value must not use up stack for each bracket. The text is 40084 bytes long,
// below the 50000 that a trailer may claim, so nesting this deep could come from a file.
TEST(FooterTest, DeeplyNestedUnknownValueDoesNotExhaustTheStack) {
  const std::string nested = std::string(20000, '[') + std::string(20000, ']');
  const std::string text = "{\"deep\":" + nested +
                           ",\"version\":{\"major\":0,\"minor\":1,\"patch\":0,\"index_format_version\":7},\"crc\":1}";
  auto ok = Footer::from_json(text);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value().crc, 1u);

  auto unbalanced = Footer::from_json("{\"deep\":" + std::string(20000, '['));
  ASSERT_FALSE(unbalanced.ok());
  EXPECT_EQ(unbalanced.error().kind(), IoErrorKind::kUnexpectedEof);
}

struct BadJsonCase {
  std::string name;
  std::string text;
  IoErrorKind kind;
  std::string message;
};

// The kind tells text that stops too early (kUnexpectedEof) from text that is wrong
// (kInvalidData). Columns count from 1 within the line, and an error is placed at the last byte
// looked at: the brace, the 66-byte `version` and `,"crc":` end at column 74, so the value `-1` is
// refused at 76. The word `footer` fails at column 2, since its `f` can begin only `false`.
TEST(FooterTest, ReadingRefusesInvalidFooterText) {
  const std::string version = "\"version\":{\"major\":0,\"minor\":1,\"patch\":0,\"index_format_version\":7}";
  const std::vector<BadJsonCase> cases = {
      {"missing crc", "{" + version + "}", IoErrorKind::kInvalidData, "missing field `crc` at line 1 column 68"},
      {"missing version", "{\"crc\":1}", IoErrorKind::kInvalidData, "missing field `version` at line 1 column 9"},
      {"missing patch", "{\"version\":{\"major\":0,\"minor\":1,\"index_format_version\":7},\"crc\":1}",
       IoErrorKind::kInvalidData, "missing field `patch` at line 1 column 57"},
      {"duplicate crc", "{\"crc\":1," + version + ",\"crc\":2}", IoErrorKind::kInvalidData,
       "duplicate field `crc` at line 1 column 81"},
      {"duplicate major", "{\"version\":{\"major\":0,\"major\":0}}", IoErrorKind::kInvalidData,
       "duplicate field `major` at line 1 column 29"},
      {"crc above u32", "{" + version + ",\"crc\":4294967296}", IoErrorKind::kInvalidData,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 84"},
      {"negative crc", "{" + version + ",\"crc\":-1}", IoErrorKind::kInvalidData,
       "invalid value: integer `-1`, expected u32 at line 1 column 76"},
      {"fractional crc", "{" + version + ",\"crc\":1.5}", IoErrorKind::kInvalidData,
       "invalid type: floating point `1.5`, expected u32 at line 1 column 77"},
      {"string crc", "{" + version + ",\"crc\":\"1\"}", IoErrorKind::kInvalidData,
       "invalid type: string \"1\", expected u32 at line 1 column 77"},
      {"version not a record", "{\"version\":5,\"crc\":1}", IoErrorKind::kInvalidData,
       "invalid type: integer `5`, expected struct Version at line 1 column 12"},
      {"not a record", "\"footer\"", IoErrorKind::kInvalidData,
       "invalid type: string \"footer\", expected struct Footer at line 1 column 8"},
      {"positional form too short", "[]", IoErrorKind::kInvalidData,
       "invalid length 0, expected struct Footer with 2 elements at line 1 column 2"},
      {"positional form too long", "[[0,1,0,7],5,9]", IoErrorKind::kInvalidData,
       "trailing characters at line 1 column 14"},
      {"leading zero", "{\"crc\":01}", IoErrorKind::kInvalidData, "invalid number at line 1 column 9"},
      {"trailing characters", "{" + version + ",\"crc\":1}x", IoErrorKind::kInvalidData,
       "trailing characters at line 1 column 77"},
      {"trailing comma", "{\"crc\":1,}", IoErrorKind::kInvalidData, "trailing comma at line 1 column 10"},
      {"unquoted key", "{crc:1}", IoErrorKind::kInvalidData, "key must be a string at line 1 column 2"},
      {"not json", "footer", IoErrorKind::kInvalidData, "expected ident at line 1 column 2"},
      {"bare word", "?", IoErrorKind::kInvalidData, "expected value at line 1 column 1"},
      {"line count", "{\n\"crc\":1,\n?}", IoErrorKind::kInvalidData, "key must be a string at line 3 column 1"},
      {"stops in object", "{" + version, IoErrorKind::kUnexpectedEof,
       "EOF while parsing an object at line 1 column 67"},
      {"stops in string", "{\"ver", IoErrorKind::kUnexpectedEof, "EOF while parsing a string at line 1 column 5"},
      {"empty text", "", IoErrorKind::kUnexpectedEof, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 4-byte body in front does not move the columns, which count from the start of the footer
    // text.
    auto r = Footer::extract_footer(slice_of(file_with_footer_text("body", c.text)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Formats 4 to 7 are accepted whatever the release numbers are, 9.9.9 or 0.0.0.
TEST(FooterTest, CompatibilityDependsOnIndexFormatOnly) {
  for (uint32_t format : {4u, 5u, 6u, 7u}) {
    EXPECT_TRUE((Footer{Version{9, 9, 9, format}, 0}.is_compatible())) << format;
    EXPECT_TRUE((Footer{Version{0, 0, 0, format}, 0}.is_compatible())) << format;
  }
  // The neighbours on both sides of the range, 3 and 8, and the extremes of u32. They carry the
  // current release numbers, to show that matching those does not make up for a wrong format.
  for (uint32_t format : {0u, 3u, 8u, 4294967295u}) {
    EXPECT_FALSE((Footer{Version{VERSION.major, VERSION.minor, VERSION.patch, format}, 0}.is_compatible())) << format;
  }
  // The version travels through the text unchanged.
  const Footer old{Version{4294967295u, 2, 3, 4}, 4294967295u};
  // 4294967295 is the largest u32 and must survive the round trip, whereas 4294967296 is refused
  // as a crc.
  auto read = Footer::from_json(old.to_json());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), old);
}

}  // namespace
}  // namespace quillon
