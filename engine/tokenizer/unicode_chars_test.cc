/*
 * Pins down the character helpers one code point or byte sequence at a time: the alphanumeric
 * test, the lower-case mapping, the ranges answered without ICU, and UTF-8 decoding. The tests are
 * mostly tables that carry a reason with each row, chosen at the edges where a branch of the code
 * changes. The range test instead walks every code point and compares the shortcut with ICU's own
 * data.
 */
#include "engine/tokenizer/unicode_chars.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {
namespace {

TEST(UnicodeCharsTest, AlphanumericIsAlphabeticOrANumberCategory) {
  struct Case {
    int32_t code_point;
    bool alphanumeric;
    const char* why;
  };
  // The ASCII neighbours matter because the test folds case with `| 0x20`: '@' (0x40) becomes
  // 0x60, just below 'a', and '[' (0x5B) becomes 0x7B, just above 'z'. The -1 row is what decoding
  // reports for bad bytes, and it must be refused before ICU is asked.
  const Case cases[] = {
      {'a', true, "ASCII letter"},
      {'Z', true, "ASCII capital"},
      {'7', true, "ASCII digit"},
      {'_', false, "ASCII punctuation"},
      {'@', false, "just below A"},
      {'[', false, "just above Z"},
      {'`', false, "just below a"},
      {'{', false, "just above z"},
      {' ', false, "space"},
      {0x00E9, true, "e acute"},
      {0x03A9, true, "Greek capital omega"},
      {0x5E74, true, "CJK ideograph: Alphabetic"},
      {0x3042, true, "hiragana"},
      {0x093F, true, "Devanagari vowel sign: a mark with Other_Alphabetic"},
      {0x0301, false, "combining acute: a mark without Alphabetic"},
      {0x0663, true, "Arabic-Indic digit three: Nd"},
      {0xFF15, true, "full-width digit five: Nd"},
      {0x216B, true, "Roman numeral twelve: Nl"},
      {0x3007, true, "ideographic number zero: Nl"},
      {0x00B2, true, "superscript two: No"},
      {0x00BD, true, "vulgar fraction one half: No"},
      {0x2460, true, "circled digit one: No"},
      {0x00A0, false, "no-break space"},
      {0x3000, false, "ideographic space"},
      {0x3002, false, "ideographic full stop"},
      {0x20AC, false, "euro sign"},
      {0x1F600, false, "emoji"},
      {0x1D400, true, "mathematical bold capital A, beyond the BMP"},
      {-1, false, "ill-formed bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_alphanumeric_char(c.code_point), c.alphanumeric) << std::hex << c.code_point << " " << c.why;
  }
}

TEST(UnicodeCharsTest, LowerCaseIsTheFullMappingOfOneCharacterWithoutContext) {
  struct Case {
    int32_t code_point;
    std::string lower;
    const char* why;
  };
  // U+0130 maps to two characters, one byte for i and two for U+0307. U+10400 needs a surrogate
  // pair on the way through ICU's UTF-16 mapping, so it checks that pairs are joined again before
  // being written as UTF-8.
  const Case cases[] = {
      {'A', "a", "ASCII"},
      {'a', "a", "already small"},
      {'1', "1", "no case"},
      {0x00C9, "\u00E9", "E acute"},
      {0x03A3, "\u03C3", "capital sigma: always the small sigma, never the final one"},
      {0x03C2, "\u03C2", "a final sigma stays"},
      {0x0414, "\u0434", "Cyrillic De"},
      {0x1E9E, "\u00DF", "capital sharp s"},
      {0x00DF, "\u00DF", "sharp s has no lower-case change"},
      {0x0130, "i\u0307", "I with dot above: two characters, three bytes"},
      {0x212A, "k", "Kelvin sign becomes ASCII"},
      {0x2126, "\u03C9", "Ohm sign"},
      {0x01C5, "\u01C6", "title-case digraph"},
      {0x216B, "\u217B", "Roman numeral twelve"},
      {0x10400, "\U00010428", "Deseret, beyond the BMP"},
      {0x5E74, "\u5E74", "no case"},
  };
  for (const Case& c : cases) {
    // The leading "<" shows that the function appends and leaves what the string already holds.
    std::string out = "<";
    append_lower_case_char(c.code_point, out);
    EXPECT_EQ(out, "<" + c.lower) << std::hex << c.code_point << " " << c.why;
  }
}

TEST(UnicodeCharsTest, CaselessScriptsAreAnsweredWithoutAsking) {
  // Apart from 0x41, these lie outside the shortcut ranges and reach ICU. 0xA640 falls in the gap
  // between 0x9FFF and 0xAC00, and 0xFF21 comes after 0xFAFF, so widening a range over them would
  // fail here.
  for (int32_t cp : {0x41, 0xC0, 0x130, 0x212A, 0xFF21, 0x24B6, 0xA640, 0x10400}) {
    EXPECT_TRUE(changes_when_lower_cased(cp)) << cp;
  }
  for (int32_t cp : {0x61, 0x4E2D, 0x3042, 0xAC00}) EXPECT_FALSE(changes_when_lower_cased(cp)) << cp;
  // The ranges answered without ICU hold no character that lower-cases.
  for (const auto& [from, to] :
       std::vector<std::pair<int32_t, int32_t>>{{0x3000, 0x9FFF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0x20000, 0x3FFFF}}) {
    // Both ends are included, as in the function's own comparisons; a range changed there has to
    // be changed here too.
    for (int32_t cp = from; cp <= to; ++cp) {
      // Asks ICU directly, because calling changes_when_lower_cased would only repeat the
      // shortcut's answer. ASSERT stops at the first mismatch instead of reporting up to 131072 of
      // them from the last range.
      ASSERT_FALSE(u_hasBinaryProperty(cp, UCHAR_CHANGES_WHEN_LOWERCASED)) << cp;
    }
  }
}

TEST(UnicodeCharsTest, DecodingNeverReadsPastTheTextAndAlwaysProgresses) {
  struct Case {
    std::string text;
    size_t at;
    int32_t code_point;  // negative: ill-formed
    uint32_t length;
  };
  // The length of an ill-formed part ends before the first byte that cannot continue it. In
  // "\xE5\xB9z" two bytes are taken and z is left to be decoded next; after \xED the byte \xA0 is
  // not allowed, so only one is taken.
  const Case cases[] = {
      {"a", 0, 'a', 1},
      {"x\u00E9", 1, 0xE9, 2},
      {"\u5E74", 0, 0x5E74, 3},
      {"\U0001F600", 0, 0x1F600, 4},
      {"\xC3", 0, -1, 1},              // truncated at the end of the text
      {"\xE5\xB9", 0, -1, 2},          // truncated three-byte sequence
      {"\xE5\xB9z", 0, -1, 2},         // cut short by an ASCII byte
      {"\x80z", 0, -1, 1},             // a lone continuation byte
      {"\xC0\xAF", 0, -1, 1},          // overlong
      {"\xED\xA0\x80", 0, -1, 1},      // a surrogate
      {"\xF4\x90\x80\x80", 0, -1, 1},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    // A heap copy of exactly the text's bytes, so a read past the end is
    // caught by the sanitizers.
    const std::vector<char> bytes(c.text.begin(), c.text.end());
    const DecodedChar decoded = decode_utf8_char(std::string_view(bytes.data(), bytes.size()), c.at);
    if (c.code_point < 0) {
      // Only the sign is compared, since callers are promised a negative value and not a
      // particular one.
      EXPECT_LT(decoded.code_point, 0) << c.text;
    } else {
      EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
    }
    // Checked for bad bytes as well, because lower_case_token_text advances by this length and
    // would loop forever on zero.
    EXPECT_EQ(decoded.length, c.length) << c.text;
  }
}

}  // namespace
}  // namespace quillon
