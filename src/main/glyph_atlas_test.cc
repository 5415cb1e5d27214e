#include "src/main/glyph_atlas.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>

#include "src/main/emoji_glyphs.h"
#include "src/main/fonts.h"

namespace nimbat::toolkit {
namespace {

// A glyph as the atlas holds it: its quad, advance and pixels.
struct GlyphPicture {
  float x0, y0, x1, y1, advance;
  int width, height;
  std::vector<uint8_t> pixels;

  bool operator==(const GlyphPicture&) const = default;
};

GlyphPicture picture(const ImFont* font, ImWchar c) {
  const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
  if (!glyph) return {};
  const ImFontAtlas& atlas = *font->ContainerAtlas;
  GlyphPicture out{glyph->X0, glyph->Y0, glyph->X1, glyph->Y1, glyph->AdvanceX, 0, 0, {}};
  const int x0 = static_cast<int>(std::lround(glyph->U0 * atlas.TexWidth));
  const int y0 = static_cast<int>(std::lround(glyph->V0 * atlas.TexHeight));
  out.width = static_cast<int>(std::lround(glyph->U1 * atlas.TexWidth)) - x0;
  out.height = static_cast<int>(std::lround(glyph->V1 * atlas.TexHeight)) - y0;
  for (int y = y0; y < y0 + out.height; ++y) {
    const uint8_t* row = atlas.TexPixelsAlpha8 + static_cast<size_t>(y) * atlas.TexWidth;
    out.pixels.insert(out.pixels.end(), row + x0, row + x0 + out.width);
  }
  return out;
}

long coverage(const GlyphPicture& p) {
  long sum = 0;
  for (const uint8_t v : p.pixels) sum += v;
  return sum;
}

std::string utf8(ImWchar c) {
  char out[5] = {};
  ImTextCharToUtf8(out, c);
  return out;
}

stbtt_fontinfo font_info(const main::FontFile& file) {
  stbtt_fontinfo info;
  stbtt_InitFont(&info, file.bytes->data(), stbtt_GetFontOffsetForIndex(file.bytes->data(), file.face_index));
  return info;
}

// The pixels of an em of a font drawn at the pixel height `size`.
float em_pixels(const main::FontFile& file, float size) {
  const stbtt_fontinfo info = font_info(file);
  return size * stbtt_ScaleForPixelHeight(&info, 1) / stbtt_ScaleForMappingEmToPixels(&info, 1);
}

// The advance of `c` in pixels in the font file's own metrics, at `em`
// pixels an em.
float file_advance(const main::FontFile& file, ImWchar c, float em) {
  const stbtt_fontinfo info = font_info(file);
  int advance = 0;
  int bearing = 0;
  stbtt_GetCodepointHMetrics(&info, c, &advance, &bearing);
  return static_cast<float>(advance) * stbtt_ScaleForMappingEmToPixels(&info, em);
}

// The program's fonts in a Dear ImGui context of their own.
class GlyphAtlasTest : public testing::Test {
 protected:
  void SetUp() override {
    cjk_ = main::find_cjk_font(main::kCjkFontPaths);
    latin_ = main::find_latin_font(main::kLatinFontPaths);
    if (!cjk_ || !latin_ || !main::find_symbol_font(main::kSymbolFontPaths)) {
      GTEST_SKIP() << "fonts-noto-cjk, fonts-dejavu-core and fonts-symbola are needed";
    }
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // nothing written to the working folder
    ImGui::GetIO().DisplaySize = ImVec2(800, 600);
  }
  void TearDown() override {
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
  }

  static FontDefinitions program_fonts(bool with_latin = true) {
    Context ctx;
    EXPECT_TRUE(main::setup_cjk_fonts(ctx).ok());
    if (with_latin) {
      EXPECT_TRUE(main::setup_latin_font(ctx).ok());
    }
    EXPECT_TRUE(main::setup_symbol_font(ctx).ok());
    return ctx.fonts();
  }

  std::optional<main::FontFile> cjk_;
  std::optional<main::FontFile> latin_;
  std::optional<main::FontFile> symbols_ = main::find_symbol_font(main::kSymbolFontPaths);
};

TEST_F(GlyphAtlasTest, ABuildHoldsTheBaseGlyphsAndReadsTheFontFilesInPlace) {
  const FontDefinitions defs = program_fonts();
  GlyphAtlas atlas;
  atlas.build(defs, {0x641C});  // 搜, asked for at every size
  ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  for (const ImFontConfig& config : fonts.ConfigData) {
    if (config.FontData == nullptr) continue;
    const bool is_a_definition = std::any_of(defs.font_data.begin(), defs.font_data.end(), [&](const auto& entry) {
      return entry.second.bytes && entry.second.bytes->data() == config.FontData;
    });
    // The built-in font is the atlas's own; the files are the definitions'.
    if (config.FontDataOwnedByAtlas) continue;
    EXPECT_TRUE(is_a_definition) << config.Name;
  }
  const size_t file_bytes = defs.font_data.at("chinese").bytes->size();
  for (const ImFontConfig& config : fonts.ConfigData) {
    if (config.FontDataOwnedByAtlas) {
      EXPECT_LT(static_cast<size_t>(config.FontDataSize), file_bytes) << config.Name;
    }
  }
  for (const float size : kTextSizes) {
    for (const FontFamily family : {FontFamily::kProportional, FontFamily::kMonospace}) {
      ImFont* font = atlas.font(size, family);
      ASSERT_NE(font, nullptr);
      EXPECT_FLOAT_EQ(font->FontSize, size);
      for (const ImWchar c : {ImWchar{'A'}, ImWchar{'~'}, ImWchar{0x2026}, ImWchar{0x641C}, ImWchar{0xFE0F},
                              ImWchar{kFirstEmojiGlyph}}) {
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << size << " U+" << std::hex << c;
      }
      // Nothing else: a CJK font's ten thousands of glyphs wait until met.
      EXPECT_EQ(font->FindGlyphNoFallback(0x4E2D), nullptr);  // 中
      EXPECT_LT(font->Glyphs.Size, 160);
    }
  }
  EXPECT_EQ(atlas.font(12.5f, FontFamily::kMonospace), atlas.font(12, FontFamily::kProportional));
  EXPECT_EQ(fonts.TexWidth, GlyphAtlas::kTextureWidth);
  EXPECT_LE(fonts.TexHeight, 1024);
}

TEST_F(GlyphAtlasTest, GlyphsAddedLaterAreTheGlyphsABuildMakes) {
  struct Case {
    std::string name;
    FontDefinitions defs;
    std::vector<ImWchar> chars;
  };
  const std::vector<Case> cases = {
      // Characters of each font: the CJK font's, the Latin font's
      // punctuation and letters, the symbol font's, and a Latin-1 letter
      // both have (the family's first font draws it).
      {"the program's fonts", program_fonts(),
       {0x4E2D, 0x9F98, 0x3002, 0x2019, 0x201C, 0x2014, 0x01C5, 0x0416, 0x2705, 0x00E9}},
      // The built-in font alone, whose data is the atlas's own.
      {"the built-in font", FontDefinitions::defaults(), {0x00E9, 0x00C5, 0x00DF}},
  };
  for (const Case& c : cases) {
    std::map<std::pair<float, ImWchar>, GlyphPicture> built;
    {
      GlyphAtlas atlas;
      atlas.build(c.defs, std::set<ImWchar>(c.chars.begin(), c.chars.end()));
      for (const float size : {10.f, 13.f, 22.f}) {
        for (const ImWchar ch : c.chars) built[{size, ch}] = picture(atlas.font(size, FontFamily::kProportional), ch);
      }
    }
    GlyphAtlas atlas;
    atlas.build(c.defs, {});
    std::string text;
    for (const ImWchar ch : c.chars) text += utf8(ch);
    for (const float size : {10.f, 13.f, 22.f}) {
      ImFont* font = atlas.font(size, FontFamily::kProportional);
      for (const ImWchar ch : c.chars) ASSERT_EQ(font->FindGlyphNoFallback(ch), nullptr) << c.name << " " << utf8(ch);
      atlas.want(font, "x " + text + " y");
      for (const ImWchar ch : c.chars) {
        const GlyphPicture added = picture(font, ch);
        EXPECT_GT(coverage(added), 0) << c.name << ", " << size << " " << utf8(ch);
        EXPECT_EQ(added, built.at({size, ch})) << c.name << ", " << size << " " << utf8(ch);
        // Measured with its own advance, not the fallback glyph's.
        EXPECT_FLOAT_EQ(font->GetCharAdvance(ch), added.advance) << c.name << ", " << size << " " << utf8(ch);
      }
      // The glyphs the font had are still found, and the fallback glyph is
      // still "?" although the glyphs moved in memory.
      EXPECT_NE(font->FindGlyphNoFallback('A'), nullptr);
      ASSERT_NE(font->FallbackGlyph, nullptr);
      EXPECT_EQ(font->FallbackGlyph->Codepoint, static_cast<unsigned>('?'));
      EXPECT_EQ(font->FindGlyph(0x0378), font->FallbackGlyph);
    }
    // Only the fonts asked: the other sizes still lack them.
    EXPECT_EQ(atlas.font(11, FontFamily::kProportional)->FindGlyphNoFallback(c.chars[0]), nullptr) << c.name;
  }
}

TEST_F(GlyphAtlasTest, WesternPunctuationAndLettersComeFromTheLatinFont) {
  enum From { kLatin, kCjk, kSymbols };
  struct Case {
    ImWchar c;
    From from;   // with the Latin font registered
    bool quote;  // full-width in the CJK font, proportional in the Latin one
  };
  const std::vector<Case> cases = {
      {0x2019, kLatin, true},   // ’
      {0x2018, kLatin, true},   // ‘
      {0x201C, kLatin, true},   // “
      {0x201D, kLatin, true},   // ”
      {0x2026, kLatin, false},  // …
      {0x2014, kLatin, false},  // —
      {0x01C5, kLatin, false},  // ǅ: not in the CJK font at all
      {0x2699, kSymbols, false},  // ⚙: the Latin font has one, the symbol font draws it
      {0x3001, kCjk, false},    // 、 CJK punctuation stays the CJK font's
      {0x4E2D, kCjk, false},    // 中
      {0x00E9, kCjk, false},    // é: the CJK font has it
  };
  constexpr float kSize = 13;
  // The Latin font is drawn at the CJK font's size of an em.
  const float em = em_pixels(*cjk_, kSize);
  const float ideograph = file_advance(*cjk_, 0x4E2D, em);
  for (const bool with_latin : {true, false}) {
    GlyphAtlas atlas;
    atlas.build(program_fonts(with_latin), {});
    ImFont* font = atlas.font(kSize, FontFamily::kProportional);
    for (const Case& c : cases) {
      const auto where = testing::Message() << (with_latin ? "with" : "without") << " the Latin font, " << utf8(c.c);
      atlas.want(font, utf8(c.c));
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(c.c);
      if (!with_latin && c.c == 0x01C5) {
        EXPECT_EQ(glyph, nullptr) << where;  // drawn as the fallback glyph
        continue;
      }
      ASSERT_NE(glyph, nullptr) << where;
      const bool latin = with_latin && c.from == kLatin;
      if (c.from == kSymbols) {
        // At the text size, not at the CJK font's em.
        EXPECT_NEAR(glyph->AdvanceX, file_advance(*symbols_, c.c, em_pixels(*symbols_, kSize)), 0.01f) << where;
        continue;
      }
      EXPECT_NEAR(glyph->AdvanceX, file_advance(latin ? *latin_ : *cjk_, c.c, em), 0.01f) << where;
      if (c.quote) {
        if (latin) {
          EXPECT_LT(glyph->AdvanceX, 0.6f * ideograph) << where;
        } else {
          EXPECT_NEAR(glyph->AdvanceX, ideograph, 0.01f) << where;
        }
      }
    }
  }
}

TEST_F(GlyphAtlasTest, EachCharacterIsLookedUpOncePerFont) {
  GlyphAtlas atlas;
  atlas.build(program_fonts(), {});
  ImFont* font = atlas.font(13, FontFamily::kProportional);
  EXPECT_TRUE(atlas.take_texture_change().has_value());  // the build
  const uint64_t generation = atlas.generation();

  atlas.want(font, "中文");
  const auto added = atlas.take_texture_change();
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(added->whole);
  const ImFontGlyph* glyph = font->FindGlyphNoFallback(0x4E2D);
  ASSERT_NE(glyph, nullptr);
  const ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  EXPECT_LE(added->first_row, glyph->V0 * fonts.TexHeight);
  EXPECT_GE(added->end_row, glyph->V1 * fonts.TexHeight);

  // Held already (an emoji's glyph among them), held by no font (an
  // unassigned code point, a noncharacter), ill-formed UTF-8 (read as
  // U+FFFD, held once asked for) or ASCII: nothing is rasterised and
  // nothing changes.
  atlas.want(font, "\xEF\xBF\xBD");
  (void)atlas.take_texture_change();
  for (const std::string_view text : {"中文", "\uE017", "\u0378", "\xEF\xBF\xBF", "\xE4\xB8", "plain ASCII", ""}) {
    atlas.want(font, text);
    EXPECT_FALSE(atlas.take_texture_change().has_value()) << text;
    atlas.want(font, text);
    EXPECT_FALSE(atlas.take_texture_change().has_value()) << text;
  }
  EXPECT_EQ(font->FindGlyphNoFallback(0x0378), nullptr);
  EXPECT_EQ(atlas.generation(), generation);  // nothing measured had to wait
  // A font that is not the atlas's is left alone.
  ImFont stranger;
  atlas.want(&stranger, "中");
  EXPECT_TRUE(stranger.Glyphs.empty());
}

TEST_F(GlyphAtlasTest, APageOfManyNewCharactersIsDrawnOverFramesWithinTheBudget) {
  constexpr float kSize = 22;  // the largest: the atlas has to grow
  constexpr ImWchar kFirst = 0x4E00;
  constexpr int kCount = 3000;
  std::map<ImWchar, GlyphPicture> built;
  const std::vector<ImWchar> sample = {kFirst, kFirst + 1500, kFirst + kCount - 1};
  {
    GlyphAtlas atlas;
    atlas.build(program_fonts(), std::set<ImWchar>(sample.begin(), sample.end()));
    for (const ImWchar c : sample) built[c] = picture(atlas.font(kSize, FontFamily::kProportional), c);
  }
  GlyphAtlas atlas;
  atlas.build(program_fonts(), {});
  ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  ImFont* font = atlas.font(kSize, FontFamily::kProportional);
  const GlyphPicture ascii = picture(font, 'A');
  const int height = fonts.TexHeight;
  const uint64_t generation = atlas.generation();
  (void)atlas.take_texture_change();
  std::string text;
  for (ImWchar c = kFirst; c < kFirst + kCount; ++c) text += utf8(c);
  // The ideographs with their pictures.
  auto drawn = [&] {
    int count = 0;
    for (const ImFontGlyph& glyph : font->Glyphs) {
      count += glyph.Codepoint >= kFirst && glyph.Codepoint <= 0x9FFF && glyph.Visible;
    }
    return count;
  };
  // The vertices drawing `c` emits.
  auto vertices_of = [&](ImWchar c) {
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const int before = list->VtxBuffer.Size;
    list->AddText(font, kSize, ImVec2(10, 10), IM_COL32_WHITE, utf8(c).c_str());
    return list->VtxBuffer.Size - before;
  };

  EXPECT_FALSE(atlas.start_frame());
  ImGui::NewFrame();
  want_glyphs(text, font);
  EXPECT_EQ(drawn(), GlyphAtlas::kGlyphsPerFrame);
  EXPECT_EQ(fonts.TexHeight, height);  // no growth inside a frame
  // Every character is measured already, with its own advance: the text
  // is laid out once, as it stays.
  const float em = em_pixels(*cjk_, kSize);
  std::vector<float> advances;
  for (ImWchar c = kFirst; c < kFirst + kCount; ++c) {
    ASSERT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
    ASSERT_NEAR(font->GetCharAdvance(c), file_advance(*cjk_, c, em), 0.01f) << "U+" << std::hex << c;
    advances.push_back(font->GetCharAdvance(c));
  }
  // One still without its picture is drawn as nothing, not as the fallback
  // glyph or a quad of stray pixels.
  EXPECT_EQ(vertices_of(kFirst), 4);
  EXPECT_EQ(vertices_of(kFirst + kCount - 1), 0);
  ImGui::Render();
  EXPECT_FALSE(atlas.finish_frame());  // the frame is shown
  EXPECT_TRUE(atlas.waiting());
  // Room for all of them, made at once after the frame.
  atlas.keep_room();
  const int grown = fonts.TexHeight;
  EXPECT_GT(grown, height);

  int frames = 1;
  int last = drawn();
  while (atlas.waiting()) {
    ASSERT_LT(frames, 100);
    EXPECT_FALSE(atlas.start_frame());
    ImGui::NewFrame();
    want_glyphs(text, font);
    // A character new in this frame waits behind the others, the frame's
    // budget spent.
    if (frames == 1) {
      want_glyphs("鑫", font);
      ASSERT_NE(font->FindGlyphNoFallback(0x946B), nullptr);
      EXPECT_FALSE(font->FindGlyphNoFallback(0x946B)->Visible);
    }
    ImGui::Render();
    EXPECT_FALSE(atlas.finish_frame());
    atlas.keep_room();
    ++frames;
    const int now = drawn();
    EXPECT_GT(now, last);
    EXPECT_LE(now - last, GlyphAtlas::kGlyphsPerFrame);
    last = now;
  }
  EXPECT_GE(frames, kCount / GlyphAtlas::kGlyphsPerFrame);
  // All drawn, as a build makes them, measured as in the first frame.
  EXPECT_EQ(drawn(), kCount + 1);
  EXPECT_TRUE(font->FindGlyphNoFallback(0x946B)->Visible);
  for (ImWchar c = kFirst; c < kFirst + kCount; ++c) {
    if (!font->FindGlyphNoFallback(c)->Visible || coverage(picture(font, c)) == 0 ||
        font->GetCharAdvance(c) != advances[c - kFirst]) {
      ADD_FAILURE() << "U+" << std::hex << c << " is not drawn as measured";
      break;
    }
  }
  for (const ImWchar c : sample) EXPECT_EQ(picture(font, c), built.at(c)) << "U+" << std::hex << c;
  ImGui::NewFrame();
  EXPECT_EQ(vertices_of(kFirst + kCount - 1), 4);
  ImGui::Render();
  // The atlas grew once, between frames; the glyphs made before are where
  // they were, and no layout has to be made again.
  EXPECT_EQ(fonts.TexHeight, grown);
  const auto change = atlas.take_texture_change();
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->whole);
  EXPECT_EQ(picture(font, 'A'), ascii);
  EXPECT_EQ(atlas.generation(), generation);
}

TEST_F(GlyphAtlasTest, BuiltInFontLettersWithoutRoomWaitWithTheirPixels) {
  // The built-in font alone, in an atlas without free rows: its Latin-1
  // letters, asked for in a frame, wait; the atlas may grow later.
  std::string text;
  for (ImWchar c = 0xA1; c <= 0xFF; ++c) text += utf8(c);
  std::map<float, std::map<ImWchar, GlyphPicture>> built;
  {
    GlyphAtlas atlas;
    atlas.build(FontDefinitions::defaults(), {0xE9, 0xFF});
    for (const float size : kTextSizes) {
      for (const ImWchar c : {ImWchar{0xE9}, ImWchar{0xFF}}) {
        built[size][c] = picture(atlas.font(size, FontFamily::kProportional), c);
      }
    }
  }
  GlyphAtlas atlas;
  atlas.set_max_height(64);
  atlas.build(FontDefinitions::defaults(), {});
  EXPECT_FALSE(atlas.start_frame());
  ImGui::NewFrame();
  for (const float size : kTextSizes) want_glyphs(text, atlas.font(size, FontFamily::kProportional));
  ImGui::Render();
  ASSERT_TRUE(atlas.waiting());
  for (const float size : kTextSizes) {
    for (const ImWchar c : {ImWchar{0xE9}, ImWchar{0xFF}}) {
      const ImFontGlyph* glyph = atlas.font(size, FontFamily::kProportional)->FindGlyphNoFallback(c);
      ASSERT_NE(glyph, nullptr) << size << " U+" << std::hex << c;
      EXPECT_FALSE(glyph->Visible) << size << " U+" << std::hex << c;
      EXPECT_EQ(glyph->AdvanceX, built[size][c].advance) << size << " U+" << std::hex << c;
    }
  }
  atlas.set_max_height(GlyphAtlas::kMaxTextureHeight);
  for (int frame = 0; frame < 10 && atlas.waiting(); ++frame) EXPECT_FALSE(atlas.start_frame());
  EXPECT_FALSE(atlas.waiting());
  for (const float size : kTextSizes) {
    for (const ImWchar c : {ImWchar{0xE9}, ImWchar{0xFF}}) {
      EXPECT_EQ(picture(atlas.font(size, FontFamily::kProportional), c), built[size][c]) << size << " U+" << std::hex << c;
    }
  }
}

TEST_F(GlyphAtlasTest, AFullAtlasIsBuiltAnewWithTheBaseGlyphs) {
  GlyphAtlas atlas;
  atlas.set_max_height(512);
  atlas.build(program_fonts(), {});
  ImFont* font = atlas.font(22, FontFamily::kProportional);
  std::string text;
  for (ImWchar c = 0x4E00; c < 0x4E00 + 3000; ++c) text += utf8(c);
  ImGui::NewFrame();
  want_glyphs(text, font);
  ImGui::Render();
  const uint64_t generation = atlas.generation();
  bool anew = false;
  for (int frame = 0; frame < 100 && atlas.waiting() && !anew; ++frame) anew = atlas.start_frame();
  ASSERT_TRUE(anew);
  EXPECT_FALSE(atlas.waiting());
  EXPECT_NE(atlas.generation(), generation);
  EXPECT_LE(ImGui::GetIO().Fonts->TexHeight, 512);
  font = atlas.font(22, FontFamily::kProportional);
  EXPECT_NE(font->FindGlyphNoFallback('A'), nullptr);
  EXPECT_EQ(font->FindGlyphNoFallback(0x4E00), nullptr);
  // And it fills in again.
  atlas.want(font, "中");
  EXPECT_NE(font->FindGlyphNoFallback(0x4E2D), nullptr);
}

TEST_F(GlyphAtlasTest, TextDrawnBeforeItsGlyphsWereAskedForIsDrawnAgain) {
  GlyphAtlas atlas;
  atlas.build(program_fonts(), {});
  ImFont* font = atlas.font(13, FontFamily::kProportional);
  const uint64_t generation = atlas.generation();
  for (const bool new_characters : {true, false}) {
    // A text field's content, drawn by Dear ImGui, then asked for.
    ImGui::NewFrame();
    atlas.want_everywhere("查询");
    ImGui::Render();
    EXPECT_EQ(atlas.finish_frame(), new_characters);
    EXPECT_NE(font->FindGlyphNoFallback(0x67E5), nullptr);
  }
  // Outside a frame nothing was drawn yet.
  atlas.want_everywhere("文本");
  EXPECT_FALSE(atlas.finish_frame());
  EXPECT_EQ(atlas.generation(), generation);  // no layout measured them
}

TEST_F(GlyphAtlasTest, OutsideAFrameOrWithoutAnAtlasTextAsksForNothing) {
  // No glyph atlas in this context yet: the built-in font alone.
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  ImGui::NewFrame();
  want_glyphs("中文", nullptr);
  ImGui::Render();
  GlyphAtlas atlas;
  atlas.build(program_fonts(), {});
  ImFont* font = atlas.font(13, FontFamily::kProportional);
  want_glyphs("中文", font);  // not inside a frame
  EXPECT_EQ(font->FindGlyphNoFallback(0x4E2D), nullptr);
  ImGui::GetIO().FontDefault = font;
  ImGui::NewFrame();
  std::string storage;
  (void)drawn_text("中文", storage);  // the current font
  EXPECT_NE(font->FindGlyphNoFallback(0x4E2D), nullptr);
  ImGui::Render();
}

TEST_F(GlyphAtlasTest, TheReportListsGlyphsAndAbsentCharacters) {
  GlyphAtlas atlas;
  atlas.build(program_fonts(), {});
  atlas.want(atlas.font(13, FontFamily::kProportional), "’\u0378");
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  atlas.write_report(out);
  std::fclose(out);
  const std::string report(data, size);
  std::free(data);
  char quote[64];
  std::snprintf(quote, sizeof quote, "proportional 13 U+2019 %.3f\n",
                file_advance(*latin_, 0x2019, em_pixels(*cjk_, 13)));
  EXPECT_NE(report.find(quote), std::string::npos) << report.substr(0, 2000);
  EXPECT_NE(report.find("monospace 13 U+0378 absent\n"), std::string::npos);
  EXPECT_EQ(report.find("proportional 11 U+2019"), std::string::npos);
}

}  // namespace
}  // namespace nimbat::toolkit
