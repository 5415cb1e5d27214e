#include "engine/common/utf8.h"

#include "engine/common/text_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndRefusesTheRest) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文 ü 𠀀", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // cut short by the end
      {"a\x80", false},             // stray continuation byte
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

// The prefix check skips ASCII eight bytes at a time: bad bytes on either
// side of a word boundary must still be found, and lossy_utf8 must agree.
TEST(Utf8Test, ValidPrefixAroundWordBoundaries) {
  for (size_t at = 0; at < 20; ++at) {
    for (const std::string& bad : {std::string("\xFF"), std::string("\xE4\xB8"), std::string("\x80")}) {
      const std::string text = std::string(at, 'a') + bad + std::string(11, 'b');
      EXPECT_EQ(valid_utf8_prefix(text), at) << at;
      EXPECT_FALSE(is_valid_utf8(text));
      std::string expected = std::string(at, 'a');
      for (size_t i = 0; i < bad.size(); ++i) expected += "\xEF\xBF\xBD";
      EXPECT_EQ(lossy_utf8(text), expected + std::string(11, 'b')) << at;
    }
    const std::string good = std::string(at, 'a') + "中" + std::string(9, 'b');
    EXPECT_EQ(valid_utf8_prefix(good), good.size());
    EXPECT_EQ(lossy_utf8(good), good);
  }
}

TEST(Utf8Test, DecodesOneSequence) {
  uint32_t cp = 0;
  const std::string s = "a中";
  EXPECT_EQ(decode_utf8(s, 0, &cp), 1u);
  EXPECT_EQ(cp, 'a');
  EXPECT_EQ(decode_utf8(s, 1, &cp), 3u);
  EXPECT_EQ(cp, 0x4E2Du);
  EXPECT_EQ(decode_utf8("\xE4\xB8", 0, &cp), 0u);
}

}  // namespace
}  // namespace quillon
