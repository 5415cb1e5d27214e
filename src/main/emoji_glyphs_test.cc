/*
 * Checks the emoji text mapping and the glyphs drawn for it. The plain tests compare drawn_text
 * and emoji_glyph with fixed values and set up no ImGui context. The EmojiAtlasTest ones build
 * real atlases through Context in an ImGui context made for each test, and are skipped where the
 * symbol font or a CJK font is not installed. One measures the emoji against an ideograph, the
 * other builds without the symbol font and expects their glyphs to be absent.
 */
#include "src/main/emoji_glyphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "src/main/fonts.h"

namespace nimbat::toolkit {
namespace {

// Expected code points follow from table positions: "📄📁x🔍" has entries 9, 6 and 19, so indices 8,
// 5 and 18, which give U+E008, U+E005 and U+E012. Malformed bytes must come through unchanged
// without hiding an emoji after them. The lone lead byte is joined to "abc" at run time because a
// hex escape would take those letters as further digits.
TEST(EmojiGlyphsTest, DrawnTextReplacesOnlyTheTableEmoji) {
  struct Case {
    std::string name;
    std::string text;
    std::string drawn;
  };
  // 📁 is the table's sixth entry, 📄 its ninth, 🔍 its nineteenth.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII", "docs/readme.md", "docs/readme.md"},
      {"CJK", "添加文件夹索引", "添加文件夹索引"},
      {"symbols of the plane below", "⚙️ 设置 ✅ ❌ ℹ️", "⚙️ 设置 ✅ ❌ ℹ️"},
      {"emoji then text", "📁 docs", "\uE005 docs"},
      {"emoji alone", "🔍", "\uE012"},
      {"text then emoji", "打开 📄", "打开 \uE008"},
      {"several", "📄📁x🔍", "\uE008\uE005x\uE012"},
      {"variation selector kept", "📄\uFE0F x", "\uE008\uFE0F x"},
      {"emoji without a glyph", "a😀b", "a😀b"},
      {"with and without a glyph", "😀📄🎉", "😀\uE008🎉"},
      {"cut short", "\xF0\x9F\x93", "\xF0\x9F\x93"},
      {"cut short before an emoji", "\xF0\x9F\x93📁", "\xF0\x9F\x93\uE005"},
      {"lead byte then ASCII", std::string("\xF0") + "abc 🔍", std::string("\xF0") + "abc \uE012"},
      {"overlong", "\xF0\x80\x80\x80", "\xF0\x80\x80\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80 \xF5\x80\x80\x80", "\xF4\x90\x80\x80 \xF5\x80\x80\x80"},
      {"stray continuation bytes", "\x9F\x93\x81 📁", "\x9F\x93\x81 \uE005"},
  };
  for (const Case& c : cases) {
    std::string storage;
    const std::string_view drawn = drawn_text(c.text, storage);
    EXPECT_EQ(drawn, c.drawn) << c.name;
    // An unchanged text is the caller's own, not a copy.
    if (c.drawn == c.text) {
      // Compares addresses, not contents: a copy with the same text would pass the check above but
      // fail here.
      EXPECT_EQ(drawn.data(), c.text.data()) << c.name;
    }
    // The overload that takes a string by value must agree with the view one on each case.
    EXPECT_EQ(drawn_text(c.text), c.drawn) << c.name;
  }
}

TEST(EmojiGlyphsTest, EveryTableEntryHasItsOwnPrivateUseCodePoint) {
  EXPECT_EQ(emoji_glyph(0x1F4C1), 0xE005);  // 📁
  EXPECT_EQ(emoji_glyph(0x1F50D), 0xE012);  // 🔍
  // U+1F600 lies above the last entry, so the search runs off the table's end; the others lie
  // below the first entry and are turned down by the comparison. U+E005 is itself a drawn code
  // point, which shows that mapped text is not mapped again.
  for (const char32_t other : {char32_t{0x1F600}, char32_t{0x2699}, char32_t{'A'}, char32_t{0xE005}, char32_t{0}}) {
    EXPECT_EQ(emoji_glyph(other), std::nullopt) << static_cast<uint32_t>(other);
  }
  for (size_t i = 0; i < std::size(kEmoji); ++i) EXPECT_EQ(emoji_glyph(kEmoji[i]), kFirstEmojiGlyph + i);
}

// The fonts the program uses, built in a context of their own.
class EmojiAtlasTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both checks come before the context is made, so a skipped test creates none.
    if (!main::find_symbol_font(main::kSymbolFontPaths)) GTEST_SKIP() << "fonts-symbola is not installed";
    if (!main::find_cjk_font(main::kCjkFontPaths)) GTEST_SKIP() << "no CJK font is installed";
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // nothing written to the working folder
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there may be no context to destroy.
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
  }

  // The sum of the atlas's coverage under `glyph`.
  static long coverage(const ImFontGlyph& glyph) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    long sum = 0;
    // The glyph's texture coordinates are fractions of the atlas size. Multiplying gives back
    // pixel edges, and rounding keeps a product just below a whole number from losing a pixel:
    // 99.9999 becomes 100, where a plain cast would give 99.
    const int x0 = static_cast<int>(std::lround(glyph.U0 * width));
    const int x1 = static_cast<int>(std::lround(glyph.U1 * width));
    const int y0 = static_cast<int>(std::lround(glyph.V0 * height));
    const int y1 = static_cast<int>(std::lround(glyph.V1 * height));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) sum += pixels[static_cast<size_t>(y) * width + x];
    }
    return sum;
  }
};

TEST_F(EmojiAtlasTest, EveryEmojiHasAVisibleGlyphCentredOnTheIdeographsAtEverySize) {
  Context ctx;
  ASSERT_TRUE(main::setup_cjk_fonts(ctx).ok());
  ASSERT_TRUE(main::setup_symbol_font(ctx).ok());
  ASSERT_TRUE(ctx.build_pending_fonts());
  // An ideograph to compare with, and the symbols the CJK font lacks.
  ctx.add_glyph_text("文 ℹ ⚙ ✅ ❌");
  // Each size is checked in both families, since finish() places every glyph by the ascent of its
  // own font.
  for (const float size : kTextSizes) {
    for (const FontFamily family : {FontFamily::kProportional, FontFamily::kMonospace}) {
      ImFont* font = ctx.font(size, family);
      ASSERT_NE(font, nullptr);
      // The lookup without fallback gives null for an absent character; the plain one would hand
      // back the fallback glyph and hide the gap.
      const ImFontGlyph* ideograph = font->FindGlyphNoFallback(0x6587);  // 文
      ASSERT_NE(ideograph, nullptr);
      const float ideograph_middle = (ideograph->Y0 + ideograph->Y1) / 2;
      for (size_t i = 0; i < std::size(kEmoji); ++i) {
        const auto where = testing::Message()
                           << "size " << size << ", U+" << std::hex << static_cast<uint32_t>(kEmoji[i]);
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(kFirstEmojiGlyph + i));
        ASSERT_NE(glyph, nullptr) << where;
        EXPECT_TRUE(glyph->Visible) << where;
        // Drawn pixels, about as big as an ideograph, on its line.
        EXPECT_GT(coverage(*glyph), 255 * 3) << where;
        const float height = glyph->Y1 - glyph->Y0;
        // With an ideograph 10 pixels tall, the emoji may be 6 to 16 tall. The extra 2 in the
        // upper bound matches the empty rows that add() puts above and below.
        EXPECT_GE(height, 0.6f * (ideograph->Y1 - ideograph->Y0)) << where;
        EXPECT_LE(height, 1.4f * (ideograph->Y1 - ideograph->Y0) + 2) << where;
        // The margin is the same above and below, so it does not shift the middle. A glyph that
        // finish() had not moved down by the ascent would be off by about that much.
        EXPECT_NEAR((glyph->Y0 + glyph->Y1) / 2, ideograph_middle, 1.5f) << where;
        // The glyph has an empty pixel on each side.
        EXPECT_GE(glyph->AdvanceX, glyph->X1 - glyph->X0 - 3) << where;
        EXPECT_LE(glyph->AdvanceX, 1.6f * ideograph->AdvanceX) << where;
      }
      // The symbols the CJK font lacks come from the symbol font.
      for (const ImWchar symbol : {0x2139, 0x2699, 0x2705, 0x274C}) {
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(symbol);
        ASSERT_NE(glyph, nullptr) << "size " << size << ", U+" << std::hex << symbol;
        // A fully covered pixel counts 255, so the sum must exceed three full pixels, or 765; an
        // empty place in the atlas gives 0.
        EXPECT_GT(coverage(*glyph), 255 * 3) << "size " << size << ", U+" << std::hex << symbol;
      }
    }
  }
  // A text with emoji measures with their glyphs, not the fallback's.
  ImFont* font = ctx.font(13);
  const std::string drawn = drawn_text(std::string("📁📁📁"));
  const std::string fallback = "\uFFFD\uFFFD\uFFFD";
  // FLT_MAX sets no width limit. Only a difference in width is asked for, as the advances depend
  // on the installed fonts.
  EXPECT_NE(font->CalcTextSizeA(13, FLT_MAX, 0, drawn.c_str()).x,
            font->CalcTextSizeA(13, FLT_MAX, 0, fallback.c_str()).x);
}

// A missing symbol font is reported as an error but does not stop the build: the CJK glyphs must
// still be there.
TEST_F(EmojiAtlasTest, WithoutTheSymbolFontEmojiAndMissingSymbolsFallBack) {
  Context ctx;
  ASSERT_TRUE(main::setup_cjk_fonts(ctx).ok());
  const std::vector<std::string_view> none = {"/nonexistent/Symbola.ttf"};
  const auto failed = main::setup_symbol_font(ctx, none);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No symbol font found on Linux");
  EXPECT_TRUE(ctx.fonts().symbols.empty());
  ASSERT_TRUE(ctx.build_pending_fonts());
  ctx.add_glyph_text("✅ 文");
  ImFont* font = ctx.font(13);
  EXPECT_EQ(font->FindGlyphNoFallback(kFirstEmojiGlyph), nullptr);
  EXPECT_EQ(font->FindGlyphNoFallback(0x2705), nullptr);  // ✅: not in the CJK font
  EXPECT_NE(font->FindGlyphNoFallback(0x6587), nullptr);
  // A name of a font that is not defined is no symbol font either.
  FontDefinitions defs = ctx.fonts();
  // Here the name is set but no font is defined under it, unlike above, where the name stayed
  // empty. The build must succeed in both cases.
  defs.symbols = "missing";
  ctx.set_fonts(defs);
  ASSERT_TRUE(ctx.build_pending_fonts());
  EXPECT_EQ(ctx.font(13)->FindGlyphNoFallback(kFirstEmojiGlyph), nullptr);
}

}  // namespace
}  // namespace nimbat::toolkit
