#include "src/main/field_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/utf8.h"

namespace nimbat::toolkit {
namespace {

// Whether every character of `field` fits the toolkit's 16-bit characters.
bool fits_16_bits(std::string_view field) {
  for (size_t i = 0; i < field.size();) {
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(field, i, &cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (cp > 0xFFFF) return false;
    i += n;
  }
  return true;
}

std::string utf8(char32_t c) {
  std::string out;
  quillon::append_utf8(out, c);
  return out;
}

TEST(FieldTextTest, EveryTextComesBackAsItWasThroughItsFieldForm) {
  const std::vector<std::string> texts = {
      "",
      "glimmerstone",
      "🎉 glimmerstone",
      "中文 🎉🎉 and 🦊 again 🎉",
      "𠀀 ideograph of plane 2, 𝔘 letter of plane 1, 󠁁 tag",
      // What the stand-ins are made of, in a text of its own: given stand-ins
      // too, or it would read back as another character.
      "\uFDD0 \uFDEF \uFDCF \uFDF0 🎉",
      // Private-use characters (the emoji glyphs' code points) are left alone.
      "\uE000\uF8FF",
      // Not UTF-8: passed through byte for byte.
      std::string("caf\xE9 \xF0\x9F 🎉 \xFF", 13),
  };
  FieldText table;
  for (const std::string& text : texts) {
    const std::string field = table.field_form(text);
    EXPECT_TRUE(fits_16_bits(field)) << text;
    EXPECT_EQ(table.text_of(field), text) << text;
  }
  // A field form edited as a field edits it: characters typed between the
  // stand-ins, one of them deleted.
  std::string field = table.field_form("a🎉b🦊c");
  field.replace(field.find('b'), 1, "xy");
  EXPECT_EQ(table.text_of(field), "a🎉xy🦊c");
  field.erase(field.find(table.field_form("🎉")), 3);
  EXPECT_EQ(table.text_of(field), "axy🦊c");
}

TEST(FieldTextTest, StandInsAreReusedForTheSameCharacterAndHandedOnOldestFirst) {
  FieldText table;
  // The same character keeps its stand-in from call to call.
  const std::string party = table.field_form("🎉");
  EXPECT_EQ(table.field_form("🎉"), party);
  EXPECT_EQ(party, utf8(FieldText::kFirstStandIn));

  // 32 characters in one text take every stand-in; a 33rd in the same text
  // gets none (U+FFFD), rather than one the text already uses.
  std::string many;
  for (char32_t c = 0x1F600; c < 0x1F600 + FieldText::kStandIns + 1; ++c) many += utf8(c);
  const std::string field = table.field_form(many);
  const std::string back = table.text_of(field);
  std::string expected;
  for (char32_t c = 0x1F600; c < 0x1F600 + FieldText::kStandIns; ++c) expected += utf8(c);
  EXPECT_EQ(back, expected + "\uFFFD");

  // A field converted again keeps its stand-ins while new characters come
  // and go: each new one takes the stand-in used longest ago.
  const std::string kept = table.field_form("🦊 glimmerstone");
  for (char32_t c = 0x1F300; c < 0x1F300 + 3 * FieldText::kStandIns; ++c) {
    EXPECT_EQ(table.field_form("🦊 glimmerstone"), kept);
    const std::string other = table.field_form(utf8(c));
    EXPECT_EQ(kept.find(other), std::string::npos);
    EXPECT_EQ(table.text_of(other), utf8(c));
    EXPECT_EQ(table.text_of(kept), "🦊 glimmerstone");
  }
  // A stand-in never given reads as U+FFFD.
  EXPECT_EQ(FieldText().text_of(utf8(FieldText::kFirstStandIn + 3)), "\uFFFD");
}

}  // namespace
}  // namespace nimbat::toolkit
