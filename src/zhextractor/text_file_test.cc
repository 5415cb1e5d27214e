#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/main/testing_log_capture.h"
#include "src/zhextractor/charset.h"
#include "src/zhextractor/file_read.h"
#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {
namespace {

using namespace std::string_literals;
using testing_util::Language;
using testing_util::TempFile;

std::string utf16(std::u16string_view text, bool little_endian) {
  std::string out;
  for (char16_t u : text) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

std::string read(std::string_view bytes) {
  TempFile file("doc.txt", bytes);
  auto text = read_text_file(file.path());
  EXPECT_TRUE(text.ok()) << text.error().text();
  return text.ok() ? *text : std::string();
}

TEST(ReadTextFileTest, ByteOrderMarksAndUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const std::string chinese = "中文 text";
  const Case cases[] = {
      {"empty file", "", ""},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", ""},
      {"UTF-16LE mark alone", "\xFF\xFE", ""},
      {"UTF-16BE mark alone", "\xFE\xFF", ""},
      {"one byte", "a", "a"},
      {"UTF-8 without mark", chinese, chinese},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + chinese, chinese},
      {"UTF-16LE with mark", "\xFF\xFE" + utf16(u"中文 text 😀", true), "中文 text 😀"},
      {"UTF-16BE with mark", "\xFE\xFF" + utf16(u"中文 text", false), chinese},
      // Half a code unit left over: the whole file, mark included, is read
      // as UTF-8 with each malformed sequence replaced.
      {"UTF-16LE odd length", "\xFF\xFE" "a\x00" "b"s, "\xEF\xBF\xBD\xEF\xBF\xBD" "a" "\x00" "b"s},
      {"UTF-16LE unpaired surrogate", "\xFF\xFE" "\x00\xD8" "a\x00"s,
       "\xEF\xBF\xBD\xEF\xBF\xBD" "\x00\xEF\xBF\xBD" "a" "\x00"s},
      {"UTF-8 mark then invalid bytes", "\xEF\xBB\xBF" "ok\xFF", "\xEF\xBB\xBF" "ok\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.bytes), c.text);
  }
}

TEST(ReadTextFileTest, LegacyEncodingsAreDetected) {
  // GBK without a mark (bytes of "这是一个用国标码写成的中文文本文件，用来检查编码的识别。").
  const std::string gbk =
      "\xD5\xE2\xCA\xC7\xD2\xBB\xB8\xF6\xD3\xC3\xB9\xFA\xB1\xEA\xC2\xEB\xD0\xB4\xB3\xC9\xB5\xC4\xD6\xD0\xCE\xC4"
      "\xCE\xC4\xB1\xBE\xCE\xC4\xBC\xFE\xA3\xAC\xD3\xC3\xC0\xB4\xBC\xEC\xB2\xE9\xB1\xE0\xC2\xEB\xB5\xC4\xCA\xB6"
      "\xB1\xF0\xA1\xA3";
  EXPECT_EQ(read(gbk), "这是一个用国标码写成的中文文本文件，用来检查编码的识别。");
  // Shift_JIS: "これは日本語のテキストです。"
  const std::string sjis =
      "\x82\xB1\x82\xEA\x82\xCD\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67\x82\xC5\x82\xB7"
      "\x81\x42";
  EXPECT_EQ(read(sjis + sjis), "これは日本語のテキストです。これは日本語のテキストです。");
}

// Regression: a legacy-encoded file took about five times its size in
// decoding buffers. It is now decoded in steps of 64 KiB; characters cut by
// a step boundary, four-byte GB18030 ones (a UTF-16 surrogate pair) among
// them, come out whole.
TEST(ReadTextFileTest, LargeLegacyTextsDecodeTheSameInSteps) {
  // "这是一个用国标码写成的中文文本文件，" in GBK, then U+20000 in GB18030.
  const std::string gb =
      "\xD5\xE2\xCA\xC7\xD2\xBB\xB8\xF6\xD3\xC3\xB9\xFA\xB1\xEA\xC2\xEB\xD0\xB4\xB3\xC9\xB5\xC4\xD6\xD0\xCE\xC4"
      "\xCE\xC4\xB1\xBE\xCE\xC4\xBC\xFE\xA3\xAC" "\x95\x32\x82\x36" "a";
  const std::string utf8 = "这是一个用国标码写成的中文文本文件，\U00020000a";
  std::string bytes;
  std::string expected;
  while (bytes.size() < (size_t{1} << 18)) {
    bytes += gb;
    expected += utf8;
  }
  EXPECT_EQ(read(bytes), expected);
}

TEST(ReadTextFileTest, LossyUtf8ReplacesEachMaximalSubpartOnce) {
  EXPECT_EQ(utf8_lossy("a\xE4\xB8" "b"), "a\xEF\xBF\xBD" "b");       // cut 3-byte character
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");             // cut 4-byte character
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");     // overlong: two bad bytes
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(ReadTextFileTest, UnreadableFileFailsInTheInterfaceLanguage) {
  quillon::testing_util::TempFolder folder;
  const auto missing = folder.path() / "missing.txt";
  {
    Language english(testing_util::kEnglish);
    auto text = read_text_file(missing);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "Failed to read file");
    ASSERT_TRUE(text.error().cause().has_value());
  }
  {
    Language chinese(testing_util::kChinese);
    auto text = read_text_file(missing);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "读取文件失败");
  }
}

TEST(ReadTextFileTest, LogsTheFile) {
  TempFile file("notes.txt", "x");
  nimbat::testing_util::LogCapture capture;
  ASSERT_TRUE(read_text_file(file.path()).ok());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "nimbat_search::zhextractor");
  EXPECT_EQ(records[0].message, "Parsing text file: " + file.str() + "...");
}

// A file is read as it is when read, whatever size it had when opened; its
// buffer is no longer doubled to find out whether it grew.
TEST(RegularFileTest, ReadsTheFileAsItIsWhenRead) {
  struct Case {
    const char* what;
    size_t size_at_open;
    // Bytes appended after the open; negative: bytes cut off the end.
    long change;
    uint64_t limit;
    bool too_large;
  };
  const Case cases[] = {
      {"unchanged", 10000, 0, 1 << 20, false},
      {"empty and unchanged", 0, 0, 1 << 20, false},
      {"grown by a little", 10, 5, 1 << 20, false},
      {"grown by more than a probe", 10, 10000, 1 << 20, false},
      {"empty, then grown", 0, 9000, 1 << 20, false},
      {"grown to the limit", 100, 50, 150, false},
      {"grown past the limit", 100, 51, 150, true},
      {"grown far past the limit", 100, 100000, 150, true},
      {"shrunk", 100, -60, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes;
    for (size_t i = 0; i < c.size_at_open + std::max<long>(c.change, 0); ++i) bytes += static_cast<char>('a' + i % 23);
    TempFile file("grows.txt", bytes.substr(0, c.size_at_open));
    auto opened = RegularFile::open(file.path(), c.limit);
    ASSERT_TRUE(opened.ok());
    if (c.change > 0) {
      std::ofstream(file.path(), std::ios::binary | std::ios::app) << bytes.substr(c.size_at_open);
    } else if (c.change < 0) {
      std::filesystem::resize_file(file.path(), c.size_at_open + c.change);
      bytes.resize(c.size_at_open + c.change);
    }
    auto read = opened->read_all(c.limit);
    if (c.too_large) {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().too_large);
    } else {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(*read, bytes);
    }
  }
}

}  // namespace
}  // namespace nimbat::zhextractor
