// Texts, sizes, icons, toasts and the index panel's small helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/common/testing/test_util.h"
#include "engine/common/utf8.h"
#include "src/app/app.h"
#include "src/app/detail_texts.h"
#include "src/app/panels.h"
#include "src/app/rich_text.h"
#include "src/app/search_texts.h"
#include "src/app/texts.h"
#include "src/app/theme.h"
#include "src/app/toasts.h"
#include "src/app/widgets.h"
#include "src/main/toolkit.h"

namespace nimbat {
namespace {

using quillon::testing_util::EnvScope;

using quillon::testing_util::TempFolder;

class LanguageGuard {
 public:
  explicit LanguageGuard(uint8_t language) { UI_LANGUAGE = language; }
  ~LanguageGuard() {
    UI_LANGUAGE = 0;
    UI_THEME = 0;
  }
};

TEST(TextsTest, FormatSize) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {12897485, "12.3 MB"},  {5ull << 30, "5120.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(app::format_size(bytes), text) << bytes;
}

TEST(TextsTest, LabelsAndIconsFollowTheLanguage) {
  LanguageGuard zh(0);
  EXPECT_EQ(app::translate_label("全部"), "全部");
  EXPECT_EQ(app::translate_label("pdf"), "pdf");
  EXPECT_EQ(app::format_text(app::text::kIndexSize, app::format_size(1024)), "索引 1.0 KB");
  UI_LANGUAGE = 1;
  EXPECT_EQ(app::translate_label("全部"), "All");
  EXPECT_EQ(app::translate_label("pdf"), "pdf");
  EXPECT_EQ(app::format_text(app::text::kIndexSize, app::format_size(1023)), "Index 1023 B");
  EXPECT_EQ(app::format_text(app::text::kIndexCompleted, "docs", 3), "Index \"docs\" completed with 3 files");
  // Any byte but 1 is Chinese.
  UI_LANGUAGE = 7;
  EXPECT_EQ(app::text::kIndexing.get(), "索引中…");

  EXPECT_EQ(app::file_type_icon("excel"), "📈");
  EXPECT_EQ(app::file_type_icon("config"), "⚙️");
  for (const char* other : {"other", "", "PDF"}) EXPECT_EQ(app::file_type_icon(other), "📄") << other;
}

// Every character above U+FFFF of the application's texts and file icons
// has an emoji glyph (the toolkit's table lists them); one missing would be
// drawn as the fallback glyph.
TEST(TextsTest, EveryEmojiOfTheTextsHasAGlyph) {
  std::vector<std::string_view> texts;
  for (const auto& table : {app::all_texts(), app::detail_texts(), app::search_texts()}) {
    for (const app::TextPair& pair : table) {
      texts.push_back(pair.zh);
      texts.push_back(pair.en);
    }
  }
  for (const char* type : {"pdf", "word", "excel", "text", "code", "json", "log", "csv", "markup", "config", "other"}) {
    texts.push_back(app::file_type_icon(type));
  }
  size_t emoji = 0;
  for (const std::string_view text : texts) {
    for (size_t i = 0; i < text.size();) {
      uint32_t c = 0;
      const size_t length = quillon::decode_utf8(text, i, &c);
      ASSERT_GT(length, 0u) << text;
      if (c > 0xFFFF) {
        ++emoji;
        EXPECT_TRUE(toolkit::emoji_glyph(c).has_value()) << text << ": U+" << std::hex << c;
      }
      i += length;
    }
  }
  EXPECT_GT(emoji, 0u);
}

// Labels, widths and rich-text layouts measure and draw an emoji with its
// glyph: a stand-in for 📁 here, 40 pixels wide, in the built-in font.
TEST(WidgetsTest, EmojiAreMeasuredAndDrawnWithTheirGlyphs) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(800, 600);
  ImFont* font = io.Fonts->AddFontDefault();
  const ImWchar folder = *toolkit::emoji_glyph(0x1F4C1);
  io.Fonts->AddCustomRectFontGlyph(font, folder, 4, 4, 40);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  const ImFontGlyph* glyph = font->FindGlyphNoFallback(folder);
  ASSERT_NE(glyph, nullptr);
  toolkit::Context ctx;  // no fonts of its own: the current font draws

  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(400, 300));
  ImGui::Begin("emoji");
  const float x = font->GetCharAdvance('x');
  EXPECT_FLOAT_EQ(app::text_width(ctx, "📁", 13), 40);
  EXPECT_FLOAT_EQ(app::text_width(ctx, "x📁x", 13), 40 + 2 * x);
  EXPECT_FLOAT_EQ(app::text_width(ctx, "😀", 13), font->FallbackAdvanceX);  // no glyph: as before

  std::vector<app::RichSection> sections(2);
  sections[0].text = "x";
  sections[1].text = "📁 📁x";
  for (app::RichSection& section : sections) section.font = font;
  const app::RichTextLayout one_line(sections, 0);
  EXPECT_FLOAT_EQ(one_line.size().x, 80 + 2 * x + font->GetCharAdvance(' '));
  // An emoji may start a line, as an ideograph may: "x📁" and "📁x".
  const app::RichTextLayout wrapped(sections, 50);
  EXPECT_FLOAT_EQ(wrapped.size().x, 40 + x);
  EXPECT_FLOAT_EQ(wrapped.size().y, 2 * 13);
  // A kept copy draws the glyph.
  const app::RichTextLayout kept = wrapped;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const int before = draw->VtxBuffer.Size;
  kept.draw(sections);
  int glyph_corners = 0;
  for (int i = before; i < draw->VtxBuffer.Size; ++i) {
    if (draw->VtxBuffer[i].uv.x == glyph->U0 && draw->VtxBuffer[i].uv.y == glyph->V0) ++glyph_corners;
  }
  EXPECT_EQ(glyph_corners, 2);
  ImGui::End();
  ImGui::Render();
  ImGui::DestroyContext();
}

TEST(TextsTest, LocalTimeAndOutOfRangeValues) {
  EnvScope zone("TZ", "UTC");
  EXPECT_EQ(app::format_local_time(0), "1970-01-01 00:00");
  EXPECT_EQ(app::format_local_time(1700000000), "2023-11-14 22:13");
  EXPECT_EQ(app::format_local_time(UINT64_MAX), "18446744073709551615");
}

TEST(TextsTest, EveryChineseTextIsRegisteredForTheFonts) {
  // The CJK characters of a text drawn at a size other than the body size
  // come from this list; a missing pair would show fallback glyphs.
  for (const app::TextPair& pair : app::all_texts()) {
    EXPECT_FALSE(pair.zh.empty());
    EXPECT_FALSE(pair.en.empty());
  }
  EXPECT_GE(app::all_texts().size(), 50u);
}

// The palette gives colours with alpha as premultiplied bytes; the toolkit
// blends straight alpha. Blended over a background, the converted colour
// must paint what the premultiplied bytes do.
TEST(ThemeTest, PremultipliedColoursAreConvertedToStraightAlpha) {
  struct Case {
    app::PremultipliedRgba premultiplied;
    uint32_t straight;  // what the bytes stand for, 0xRRGGBB
  };
  const Case cases[] = {
      {{18, 31, 47, 48}, 0x60A5FA},    // selection, dark: the accent at 48
      {{7, 19, 44, 48}, 0x2563EB},     // selection, light
      {{10, 20, 30, 255}, 0x0A141E},   // opaque: unchanged
      {{128, 64, 0, 128}, 0xFF8000},
  };
  const ImVec4 background = app::rgb(0x16181E);
  for (const Case& c : cases) {
    const auto& p = c.premultiplied;
    const ImVec4 converted = app::from_premultiplied(p.r, p.g, p.b, p.a);
    EXPECT_FLOAT_EQ(converted.w, p.a / 255.f);
    const ImVec4 expected = app::rgb(c.straight);
    // Within what rounding the premultiplied bytes lost: half a byte of
    // each channel, scaled up by 255 / alpha.
    const float tolerance = 0.5f / p.a + 1e-6f;
    EXPECT_NEAR(converted.x, expected.x, tolerance) << int(p.r);
    EXPECT_NEAR(converted.y, expected.y, tolerance) << int(p.g);
    EXPECT_NEAR(converted.z, expected.z, tolerance) << int(p.b);
    // The toolkit's blend over the background equals the premultiplied
    // "over" to a fraction of a byte.
    const float a = converted.w;
    EXPECT_NEAR(converted.x * a + background.x * (1 - a), p.r / 255.f + background.x * (1 - a), 1e-5f);
    EXPECT_NEAR(converted.z * a + background.z * (1 - a), p.b / 255.f + background.z * (1 - a), 1e-5f);
  }
  // Transparent is transparent black; a channel above the alpha is capped.
  const ImVec4 clear = app::from_premultiplied(50, 50, 50, 0);
  EXPECT_EQ(clear.x + clear.y + clear.z + clear.w, 0.f);
  EXPECT_FLOAT_EQ(app::from_premultiplied(96, 10, 0, 60).x, 1.f);

  // The theme's text selection is the converted accent of the theme.
  ImGui::CreateContext();
  toolkit::Context ctx;
  for (const uint8_t theme : {0, 1}) {
    LanguageGuard guard(0);
    UI_THEME = theme;
    app::apply_theme(ctx);
    const ImVec4 selection = ImGui::GetStyle().Colors[ImGuiCol_TextSelectedBg];
    const ImVec4 accent = app::accent_color();
    EXPECT_NEAR(selection.w * 255, 48, 1e-3) << int(theme);
    EXPECT_NEAR(selection.x, accent.x, 0.5f / 48) << int(theme);
    EXPECT_NEAR(selection.y, accent.y, 0.5f / 48) << int(theme);
    EXPECT_NEAR(selection.z, accent.z, 0.5f / 48) << int(theme);
  }
  ImGui::DestroyContext();
}

TEST(ToastsTest, TimesAlphaSlideAndBar) {
  EXPECT_DOUBLE_EQ(app::toast_visible_time(ToastKind::kWarning), 4.5);
  EXPECT_DOUBLE_EQ(app::toast_kept_time(ToastKind::kWarning), 4.9);
  EXPECT_DOUBLE_EQ(app::toast_kept_time(ToastKind::kError), 6.4);
  // A warning is opaque for 4.2 s and fades out over the next 0.3 s.
  EXPECT_EQ(app::toast_alpha(4.2, 4.5), 255);
  EXPECT_EQ(app::toast_alpha(4.35, 4.5), 63);  // (0.5)^2 of 255, truncated
  EXPECT_EQ(app::toast_alpha(4.5, 4.5), 0);
  EXPECT_EQ(app::toast_alpha(4.8, 4.5), 0);
  EXPECT_FLOAT_EQ(app::toast_slide_offset(0), 44);
  EXPECT_FLOAT_EQ(app::toast_slide_offset(0.1), 22);
  EXPECT_FLOAT_EQ(app::toast_slide_offset(1), 0);
  // The bar of a 6-second error is half full at 3 seconds.
  EXPECT_FLOAT_EQ(app::toast_time_fraction(3, 6), 0.5f);
  EXPECT_FLOAT_EQ(app::toast_time_fraction(0, 6), 1.f);
  EXPECT_FLOAT_EQ(app::toast_time_fraction(7, 6), 0.f);
}

TEST(ToastsTest, ExpiryKeepsOrderAndUsesTheKeptTime) {
  std::vector<Toast> toasts = {{"a", 0, ToastKind::kWarning}, {"b", 1, ToastKind::kInfo}, {"c", 2, ToastKind::kError}};
  app::expire_toasts(toasts, 4.39);
  EXPECT_EQ(toasts.size(), 3u);
  app::expire_toasts(toasts, 4.9);  // the warning's age reaches 4.9
  ASSERT_EQ(toasts.size(), 1u);     // and the info's 3.9 is past 3.4
  EXPECT_EQ(toasts[0].message, "c");
}

TEST(ToastsTest, LayoutStacksTheNewestFiveFromTheBottomRight) {
  std::vector<Toast> toasts;
  for (int i = 0; i < 6; ++i) toasts.push_back({std::to_string(i), 0, ToastKind::kInfo});
  toasts[3].message = "two\nlines";
  const auto line_height = [](const std::string& message, float) {
    return message.find('\n') != std::string::npos ? 32.f : 16.f;
  };
  auto cards = app::layout_toasts(toasts, 1.0, ImVec2(0, 0), ImVec2(1280, 800), line_height);
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_EQ(cards[0].index, 5u);  // newest first, at the bottom
  EXPECT_EQ(cards[4].index, 1u);  // the oldest is not drawn
  EXPECT_FLOAT_EQ(cards[0].min.x, 1280 - 20 - 340);
  EXPECT_FLOAT_EQ(cards[0].max.x, 1280 - 20);
  EXPECT_FLOAT_EQ(cards[0].max.y, 780);
  EXPECT_FLOAT_EQ(cards[0].min.y, 780 - 44);  // one line: at least 44 high
  EXPECT_FLOAT_EQ(cards[1].max.y, 780 - 44 - 8);
  EXPECT_FLOAT_EQ(cards[2].max.y - cards[2].min.y, 50);  // 32 + 18
  EXPECT_FLOAT_EQ(cards[3].max.y, cards[2].min.y - 8);

  // A narrow window gives narrower cards; a young toast slides in.
  std::vector<Toast> one = {{"x", 0.9, ToastKind::kError}};
  cards = app::layout_toasts(one, 1.0, ImVec2(0, 0), ImVec2(300, 400), line_height);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_FLOAT_EQ(cards[0].max.x - cards[0].min.x, 260);
  EXPECT_FLOAT_EQ(cards[0].min.x, 20 + 22);
}

TEST(IndexPanelTest, ProgressTexts) {
  EXPECT_EQ(app::job_progress_text(0, 0), "0/0 (0%)");
  EXPECT_EQ(app::job_progress_text(1, 3), "1/3 (33%)");
  EXPECT_EQ(app::job_progress_text(2, 3), "2/3 (67%)");
  EXPECT_EQ(app::job_progress_text(5, 4), "5/4 (125%)");  // not clamped
  EXPECT_FLOAT_EQ(app::job_fraction(5, 4), 1.25f);
}

TEST(IndexPanelTest, FolderIndexNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/docs", "docs"}, {"/home/u/docs/", "docs"}, {"/", "/"}, {"/data/报告", "报告"}, {"rel", "rel"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(app::folder_index_name(path), name) << path;
}

TEST(IndexPanelTest, NewIdsAreDistinctVersion4Uuids) {
  const std::string a = app::new_index_id();
  const std::string b = app::new_index_id();
  EXPECT_TRUE(indexer::is_version4_uuid(a)) << a;
  EXPECT_TRUE(indexer::is_version4_uuid(b)) << b;
  EXPECT_NE(a, b);
}

TEST(IndexPanelTest, OnlyTheProgramsOwnIndexDirectoryMayBeRemoved) {
  TempFolder dir;
  const auto data = dir.path() / "data";
  const std::string id = "9b2f0c1e-4d5a-4b6c-8d7e-0f1a2b3c4d5e";
  const std::string other = "1b2f0c1e-4d5a-4b6c-8d7e-0f1a2b3c4d5e";
  std::filesystem::create_directories(data / "indices" / id);
  std::filesystem::create_directories(dir.path() / "documents");
  std::filesystem::create_directory_symlink(dir.path() / "documents", data / "indices" / other);

  auto ok = app::checked_index_directory(data, id, (data / "indices" / id).string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, std::filesystem::canonical(data / "indices" / id));
  // A spelling with ".." that still names the directory is fine.
  EXPECT_TRUE(app::checked_index_directory(data, id, (data / "indices" / ".." / "indices" / id).string()).ok());

  const std::pair<std::string, std::string> refused[] = {
      {id, (dir.path() / "documents").string()},             // another folder
      {id, (data / "indices").string()},                      // the parent
      {other, (data / "indices" / other).string()},           // a link out of the data directory
      {"not-a-uuid", (data / "indices" / id).string()},       // the id is no UUID
      {other, (data / "indices" / id).string()},              // another index's directory
  };
  for (const auto& [index_id, path] : refused) {
    EXPECT_FALSE(app::checked_index_directory(data, index_id, path).ok()) << index_id << " " << path;
  }
}

}  // namespace
}  // namespace nimbat
