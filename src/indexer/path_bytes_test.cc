#include "src/indexer/path_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/utf8.h"

namespace nimbat::indexer {
namespace {

TEST(PathBytesTest, ValidUtf8StaysAndEveryOtherByteIsEscaped) {
  struct Case {
    std::string bytes;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/home/u/docs", "/home/u/docs"},
      {"/home/u/文档/📁", "/home/u/文档/📁"},
      // "国家" in GBK.
      {"/mnt/\xB9\xFA\xBC\xD2/a.txt", "/mnt/%B9%FA%BC%D2/a.txt"},
      // A "%" is escaped too, so that an escaped form never reads as another.
      {"/100%/%41", "/100%25/%2541"},
      // A sequence cut short, a lone continuation byte, an overlong form, a
      // surrogate and a byte that starts nothing: each byte on its own.
      {"a\xE6\x96/", "a%E6%96/"},
      {"\x80", "%80"},
      {"\xC0\xAF", "%C0%AF"},
      {"\xED\xA0\x80", "%ED%A0%80"},
      {"\xFF\xFEx", "%FF%FEx"},
      // Valid sequences around invalid bytes are kept whole.
      {"文\xB9档", "文%B9档"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string escaped = escape_path_bytes(c.bytes);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_TRUE(quillon::is_valid_utf8(escaped));
    EXPECT_EQ(unescape_path_bytes(escaped), c.bytes);
  }
  // Every byte value, alone and after a valid character.
  for (int b = 0; b < 256; ++b) {
    const std::string bytes = "é" + std::string(1, static_cast<char>(b)) + "%";
    EXPECT_EQ(unescape_path_bytes(escape_path_bytes(bytes)), bytes) << b;
  }
}

TEST(PathBytesTest, MalformedEscapesAreRefused) {
  for (const char* text : {"%", "a%4", "%G0", "%4g", "x%%41"}) {
    EXPECT_FALSE(unescape_path_bytes(text).has_value()) << text;
  }
  EXPECT_EQ(unescape_path_bytes("%e6%96%87"), "文");  // lower-case digits read too
}

}  // namespace
}  // namespace nimbat::indexer
