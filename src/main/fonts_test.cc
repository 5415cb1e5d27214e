/*
 * Checks how a CJK, symbol or Latin font is picked from a list of candidate paths and how the pick
 * is registered in a toolkit context. The tests use real system fonts beside broken files written
 * to a temporary folder, and skip when the fonts they need are not installed. The search is tested
 * first on its own, by path, face and buffer. The setup calls then run on one context in sequence,
 * so later checks depend on what earlier calls registered. Only the CJK setup test goes on to
 * build an atlas and look up glyphs.
 */
#include "src/main/fonts.h"

#include <gtest/gtest.h>
#include <stb/stb_truetype.h>

#include <filesystem>
#include <map>

#include "engine/common/testing/test_util.h"

namespace nimbat::main {
namespace {

using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;

constexpr std::string_view kNoto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr std::string_view kWqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Reads name ID 1 of one face. Microsoft-platform names are big-endian UTF-16 and the length is in
// bytes, so the loop takes the low byte of each pair: 00 4E 00 6F gives "No". That holds for ASCII
// names only. A bad face index, an unreadable font or a missing name gives an empty string.
std::string family_name(const FileBytes& bytes, int face) {
  stbtt_fontinfo info;
  const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), face);
  if (offset < 0 || !stbtt_InitFont(&info, bytes.data(), offset)) return "";
  int length = 0;
  const char* name = stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                                             STBTT_MS_LANG_ENGLISH, 1);
  std::string ascii;
  for (int i = 1; name && i < length; i += 2) ascii += name[i];
  return ascii;
}

class FontsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below may read both files
    // without checking for them.
    if (!std::filesystem::exists(kNoto) || !std::filesystem::exists(kWqy)) {
      GTEST_SKIP() << "fonts-noto-cjk and fonts-wqy-microhei are not installed";
    }
  }
  TempFolder dir_;
};

TEST_F(FontsTest, FirstUsableFileWinsAndInvalidFilesAreSkipped) {
  // The tables below hold string_views, so each path needs a named string that outlives them; a
  // view of a temporary would dangle.
  const std::string missing = (dir_.path() / "missing.ttc").string();
  const std::string folder = dir_.path().string();
  const std::string garbage = (dir_.path() / "garbage.ttc").string();
  write_file(garbage, std::string(100000, 'x'));
  const std::string truncated = (dir_.path() / "truncated.ttc").string();
  // The start of the file is genuine, so a check of the signature alone would accept it although
  // most of the font data is cut off.
  write_file(truncated, read_file(std::string(kNoto)).substr(0, 65536));
  const std::string latin_only = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

  struct Case {
    std::vector<std::string_view> paths;
    std::optional<std::string_view> chosen;
  };
  // The first two rows hold the same files in opposite order: the result must follow the list, not
  // a preference for one font.
  const std::vector<Case> cases = {
      {{kNoto, kWqy}, kNoto},
      {{kWqy, kNoto}, kWqy},
      {{missing, folder, garbage, truncated, kWqy, kNoto}, kWqy},
      {{missing, folder, garbage}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto font = find_cjk_font(c.paths);
    // Must stop the test on a mismatch, because c.chosen is dereferenced below whenever a font was
    // found.
    ASSERT_EQ(font.has_value(), c.chosen.has_value());
    if (font) {
      EXPECT_EQ(font->path, *c.chosen);
    }
  }
  if (std::filesystem::exists(latin_only)) {
    // A valid font without Chinese glyphs does not count.
    const std::vector<std::string_view> latin = {latin_only};
    EXPECT_FALSE(find_cjk_font(latin).has_value());
  }
}

TEST_F(FontsTest, SimplifiedChineseFaceOfACollection) {
  const auto noto = find_cjk_font(std::vector<std::string_view>{kNoto});
  ASSERT_TRUE(noto.has_value());
  // The name is read through the returned bytes and face index together, so the index of another
  // regional face would show up as a different name.
  EXPECT_EQ(family_name(*noto->bytes, noto->face_index), "Noto Sans CJK SC");
  // A collection without such a face gives its first usable face.
  const auto wqy = find_cjk_font(std::vector<std::string_view>{kWqy});
  ASSERT_TRUE(wqy.has_value());
  EXPECT_EQ(wqy->face_index, 0);
}

TEST_F(FontsTest, EachFileTriedIsReadOnceAndTheChosenBufferIsKeptNotCopied) {
  const std::string missing = (dir_.path() / "missing.ttc").string();
  const std::string garbage = (dir_.path() / "garbage.ttc").string();
  write_file(garbage, std::string(100000, 'x'));
  std::vector<std::string> reads;
  std::map<std::string, const uint8_t*> buffers;
  const FontReader watching = [&](const std::filesystem::path& path) {
    // Recorded before the read, so that a failed one counts too: the missing file appears in reads
    // but gets no entry in buffers.
    reads.push_back(path.string());
    auto bytes = read_file_bytes(path);
    if (bytes.ok()) buffers[path.string()] = bytes->data();
    return bytes;
  };
  const std::vector<std::string_view> paths = {missing, garbage, kWqy, kNoto};
  const auto font = find_cjk_font(paths, watching);
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->path, kWqy);
  // The files after the chosen one are not read at all.
  EXPECT_EQ(reads, (std::vector<std::string>{missing, garbage, std::string(kWqy)}));
  // A copy would be allocated while its source was still alive and so have another address; equal
  // pointers mean the buffer was handed on.
  EXPECT_EQ(font->bytes->data(), buffers.at(std::string(kWqy)));
  EXPECT_EQ(font->bytes->size(), std::filesystem::file_size(kWqy));

  // The whole file, in a buffer made once at its size.
  const auto noto = read_file_bytes(std::filesystem::path(kNoto));
  ASSERT_TRUE(noto.ok());
  EXPECT_EQ(noto->size(), std::filesystem::file_size(kNoto));
  // One spare byte is tolerated. A buffer grown by doubling would fail: 100000 bytes would end in
  // a capacity of 131072.
  EXPECT_LE(noto->capacity(), noto->size() + 1);
  const std::string head = read_file(std::string(kNoto)).substr(0, 4096);
  EXPECT_EQ(std::string(noto->begin(), noto->begin() + 4096), head);
}

TEST_F(FontsTest, SetupRegistersChineseFirstInBothFamiliesAndBuildsGlyphs) {
  toolkit::Context ctx;
  const std::vector<std::string_view> none = {"/nonexistent/font.ttc"};
  // The failing call comes first on the same context, to show that it leaves the default families
  // as they were.
  auto failed = setup_cjk_fonts(ctx, none);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No Chinese font found on Linux");
  EXPECT_EQ(ctx.fonts().proportional, std::vector<std::string>{"default"});

  const std::vector<std::string_view> paths = {kWqy};
  ASSERT_TRUE(setup_cjk_fonts(ctx, paths).ok());
  EXPECT_EQ(ctx.fonts().proportional, (std::vector<std::string>{"chinese", "default"}));
  EXPECT_EQ(ctx.fonts().monospace, (std::vector<std::string>{"chinese", "default"}));

  // Created only now: registering fonts has to work without an ImGui context, while building them
  // needs one.
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing written to the working folder
  ASSERT_TRUE(ctx.build_pending_fonts());
  EXPECT_EQ(ImGui::GetIO().FontDefault, ctx.font(13));
  EXPECT_FALSE(ctx.build_pending_fonts());

  // Chinese characters come from the CJK font in both families at every
  // size, once text asks for them, without a build.
  constexpr ImWchar kRare = 0x64CE;  // 擎
  // The lookup without fallback is needed here, since FindGlyph would return the fallback glyph
  // and hide that the character is absent.
  EXPECT_EQ(ctx.font(13)->FindGlyphNoFallback(kRare), nullptr);
  ctx.add_glyph_text("搜索引擎文");
  EXPECT_FALSE(ctx.build_pending_fonts());
  for (const float size : {11.f, 13.f, 22.f}) {
    for (auto family : {toolkit::FontFamily::kProportional, toolkit::FontFamily::kMonospace}) {
      ImFont* font = ctx.font(size, family);
      ASSERT_NE(font, nullptr);
      // Rules out a nearest-size match: a font of another size returned for 22 would fail here.
      EXPECT_FLOAT_EQ(font->FontSize, size);
      EXPECT_NE(font->FindGlyphNoFallback(0x6587), nullptr);  // 文
      EXPECT_NE(font->FindGlyphNoFallback(kRare), nullptr);
      EXPECT_NE(font->FindGlyphNoFallback('A'), nullptr);
    }
  }
  // A text registered for every size stays in later builds.
  ctx.set_fonts(ctx.fonts());
  ASSERT_TRUE(ctx.build_pending_fonts());
  // Fetched anew, because clearing the atlas deletes the ImFont objects that earlier pointers
  // refer to.
  EXPECT_NE(ctx.font(11)->FindGlyphNoFallback(kRare), nullptr);
  ImGui::DestroyContext();
}

TEST_F(FontsTest, SymbolFontIsAReadableFontWithEmojiAndJoinsTheFontsSoFar) {
  const std::string_view symbola = kSymbolFontPaths[0];
  if (!std::filesystem::exists(symbola)) GTEST_SKIP() << "fonts-symbola is not installed";
  const std::string garbage = (dir_.path() / "garbage.ttf").string();
  write_file(garbage, std::string(100000, 'x'));
  const std::string truncated = (dir_.path() / "truncated.ttf").string();
  write_file(truncated, read_file(std::string(symbola)).substr(0, 65536));
  struct Case {
    std::vector<std::string_view> paths;
    std::optional<std::string_view> chosen;
  };
  const std::vector<Case> cases = {
      {{symbola}, symbola},
      {{garbage, truncated, kNoto, kWqy, symbola}, symbola},  // the CJK fonts have no emoji
      {{garbage, truncated, kNoto}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto font = find_symbol_font(c.paths);
    ASSERT_EQ(font.has_value(), c.chosen.has_value());
    if (font) {
      EXPECT_EQ(font->path, *c.chosen);
    }
  }

  toolkit::Context ctx;
  const std::vector<std::string_view> cjk = {kWqy};
  ASSERT_TRUE(setup_cjk_fonts(ctx, cjk).ok());
  // Uses the default paths. The first of them exists, as checked above, so the size compared below
  // must be that file's.
  ASSERT_TRUE(setup_symbol_font(ctx).ok());
  EXPECT_EQ(ctx.fonts().symbols, "symbols");
  // The symbol font has a field of its own and stays out of the family lists; the Chinese font
  // registered before it must survive.
  EXPECT_EQ(ctx.fonts().proportional, (std::vector<std::string>{"chinese", "default"}));
  EXPECT_EQ(ctx.fonts().font_data.count("chinese"), 1u);
  ASSERT_EQ(ctx.fonts().font_data.count("symbols"), 1u);
  EXPECT_EQ(ctx.fonts().font_data.at("symbols").bytes->size(), std::filesystem::file_size(symbola));
}

TEST_F(FontsTest, LatinFontHasCurlyQuotesAndLettersTheCjkFontsLackAndGoesBehindThem) {
  const std::string_view dejavu = kLatinFontPaths[0];
  if (!std::filesystem::exists(dejavu)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  const std::string garbage = (dir_.path() / "garbage.ttf").string();
  write_file(garbage, std::string(100000, 'x'));
  const std::string truncated = (dir_.path() / "truncated.ttf").string();
  write_file(truncated, read_file(std::string(dejavu)).substr(0, 65536));
  struct Case {
    std::vector<std::string_view> paths;
    std::optional<std::string_view> chosen;
  };
  const std::vector<Case> cases = {
      {{dejavu}, dejavu},
      {{garbage, truncated, kNoto, kWqy, dejavu}, dejavu},  // the CJK fonts lack U+01C5
      {{garbage, truncated, kNoto}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto font = find_latin_font(c.paths);
    ASSERT_EQ(font.has_value(), c.chosen.has_value());
    if (font) {
      EXPECT_EQ(font->path, *c.chosen);
    }
  }

  // The glyph atlas tries a family's fonts in order, so the Chinese font keeps the letters it has
  // and the Latin one fills the gaps. Western punctuation is looked up in the punctuation font
  // before that order applies.
  const std::vector<std::string> behind_cjk = {"chinese", "latin", "default"};
  toolkit::Context ctx;
  const std::vector<std::string_view> cjk = {kWqy};
  ASSERT_TRUE(setup_cjk_fonts(ctx, cjk).ok());
  const std::vector<std::string_view> none = {"/nonexistent/DejaVuSans.ttf"};
  const auto failed = setup_latin_font(ctx, none);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No Latin font found on Linux");
  EXPECT_EQ(ctx.fonts().proportional, (std::vector<std::string>{"chinese", "default"}));
  EXPECT_TRUE(ctx.fonts().punctuation.empty());
  // An insertion without a check for the name would give chinese, latin, latin, default on the
  // second run.
  for (int run = 0; run < 2; ++run) {  // registering it again changes nothing
    ASSERT_TRUE(setup_latin_font(ctx).ok());
    EXPECT_EQ(ctx.fonts().proportional, behind_cjk);
    EXPECT_EQ(ctx.fonts().monospace, behind_cjk);
    EXPECT_EQ(ctx.fonts().punctuation, "latin");
  }
  // A failure is accepted only where the first symbol font is not installed; the families must be
  // unchanged either way.
  ASSERT_TRUE(setup_symbol_font(ctx).ok() || !std::filesystem::exists(kSymbolFontPaths[0]));
  EXPECT_EQ(ctx.fonts().proportional, behind_cjk);
  // Without a CJK font it goes ahead of the built-in font.
  toolkit::Context latin_only;
  ASSERT_TRUE(setup_latin_font(latin_only).ok());
  EXPECT_EQ(latin_only.fonts().proportional, (std::vector<std::string>{"latin", "default"}));
}

}  // namespace
}  // namespace nimbat::main
