/*
 * Fixes the exact stored texts, the leniency and limits of reading, and the fallbacks on
 * restoring. Most tests walk a table of cases through the same checks, and the last one sends
 * settings and history through a Storage and back. Restoring writes the global UI_THEME and
 * UI_LANGUAGE, so the shared fixture resets both after each test.
 */
#include "src/app/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbat {
namespace {

using toolkit::Storage;

// The text of a default AppSettings. It serves as expected output, as parser input and as a stored
// entry, so a changed default, field or field order has to be repeated here.
constexpr std::string_view kFresh =
    "(theme:Light,page_size:200,log_level:\"info\",lang:Zh,filename_only:false,detail_view:Snippets)";

class SettingsTest : public testing::Test {
 protected:
  // Runs after a failed assertion as well, so a flag left at 1 does not reach the next test. Zero
  // stands for Light and Zh.
  void TearDown() override {
    UI_THEME = 0;
    UI_LANGUAGE = 0;
  }
};

TEST_F(SettingsTest, StoredTexts) {
  EXPECT_EQ(AppSettings{}.serialize(), kFresh);
  // Each field gets a value other than its default, so a field that is left out or written from
  // the wrong member shows up in the text.
  AppSettings s;
  s.theme = ThemeMode::kDark;
  s.page_size = 50;
  s.log_level = "debug";
  s.lang = Lang::kEn;
  s.filename_only = true;
  s.detail_view = DetailViewMode::kPreview;
  EXPECT_EQ(s.serialize(),
            "(theme:Dark,page_size:50,log_level:\"debug\",lang:En,filename_only:true,detail_view:Preview)");
  EXPECT_EQ(settings::serialize(DetailViewMode::kText), "Text");
  EXPECT_EQ(settings::serialize_history({}), "[]");
  EXPECT_EQ(settings::serialize_history({"report", "index"}), "[\"report\",\"index\"]");
}

TEST_F(SettingsTest, TextEscapes) {
  // Each pair is the plain text and its stored form. The text with a NUL needs its length of 5,
  // because building a string from the bare literal would stop after "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's\t\n\r", R"("it\'s\t\n\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"中文 查询", "\"中文 查询\""},
      {"e\xCC\x81", R"("e\u{301}")"},             // combining acute accent
      {"\xC2\xA0|\xE2\x80\x8B", R"("\u{a0}|\u{200b}")"},  // no-break space, zero-width space
      {"😀", "\"😀\""},
  };
  for (const auto& [text, stored] : cases) {
    EXPECT_EQ(settings::quote(text), stored);
    // The reader class is local to settings.cc, so a quoted text is read back as a list with one
    // element.
    auto back = settings::deserialize_history("[" + stored + "]");
    // Ends the test here on failure, because the lines below dereference the optional.
    ASSERT_TRUE(back.has_value()) << stored;
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], text);
  }
  // The reader takes the literal and the escaped form alike.
  auto both = settings::deserialize_history(R"(["中", "\u{4e2d}", "\x41"])");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, (std::vector<std::string>{"中", "中", "A"}));
}

TEST_F(SettingsTest, ReadingAppSettings) {
  struct Case {
    std::string text;
    std::optional<AppSettings> expected;
  };
  // Expected wherever a record names only theme and page_size. Its log_level is empty rather than
  // "info", since deserialize clears that default first.
  AppSettings dark50;
  dark50.theme = ThemeMode::kDark;
  dark50.page_size = 50;
  dark50.log_level = "";
  AppSettings fresh;
  // Parsing keeps 100000 as it stands; the limit of 500 is applied later, in restore_state. The
  // matching text also carries unknown fields with a number, a quoted text and a nested
  // Some([1,(a:2)]), all to be skipped.
  AppSettings big;
  big.page_size = 100000;
  const std::vector<Case> cases = {
      {std::string(kFresh), fresh},
      {"(theme:Dark,page_size:50)", dark50},
      {"AppSettings (\n  page_size : 50 ,\n\ttheme: Dark,\n)\n", dark50},
      {"(theme:Light,page_size:100000,log_level:\"info\",zoom:1.5,notes:\"x\",extra:Some([1,(a:2)]))", big},
      {"(theme:Light,page_size:200,log_level:\"info\",lang:Zh,filename_only:false,detail_view:Snippets,)", fresh},
      {"(theme:Light)", std::nullopt},                                 // no page_size
      {"(page_size:200)", std::nullopt},                               // no theme
      {"(theme:Light,page_size:1,page_size:2)", std::nullopt},         // repeated field
      {"(theme:Light,page_size:200,lang:Fr)", std::nullopt},           // unknown variant
      {"(theme:Light,page_size:200) x", std::nullopt},                 // trailing text
      {"(theme:Light page_size:200)", std::nullopt},                   // missing comma
      {"(theme Light,page_size:200)", std::nullopt},                   // missing colon
      {"Settings(theme:Light,page_size:200)", std::nullopt},           // another record name
      {"theme:Light,page_size:200", std::nullopt},                     // no parenthesis
      {"(theme:Light,page_size:-1)", std::nullopt},
      {"(theme:Light,page_size:18446744073709551616)", std::nullopt},  // beyond 64 bits
      {"(theme:Light,page_size:2.5)", std::nullopt},
      {"(theme:\"Light\",page_size:200)", std::nullopt},
      {"(theme:Light,page_size:200,log_level:info)", std::nullopt},
      {"(theme:Light,page_size:200,filename_only:1)", std::nullopt},
      {"(theme:Light,page_size:200,detail_view:Full)", std::nullopt},
      {"(theme:Light,page_size:200,notes:\"unterminated)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals: two empty ones are equal and an empty one differs from every record, so
    // the same line covers accepted and rejected texts.
    EXPECT_EQ(AppSettings::deserialize(c.text), c.expected);
  }
}

TEST_F(SettingsTest, FieldIndex) {
  EXPECT_EQ(AppSettings::field_index("theme"), 0u);
  EXPECT_EQ(AppSettings::field_index("detail_view"), 5u);
  // Six is the size of the name table and marks an unknown field. "Theme" gives it too, because
  // names are compared with case.
  EXPECT_EQ(AppSettings::field_index("zoom"), 6u);
  EXPECT_EQ(AppSettings::field_index("Theme"), 6u);
}

TEST_F(SettingsTest, RestoreFallbacks) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    ThemeMode theme;
    uint64_t page_size;
    std::string log_level;
    Lang lang;
    std::vector<std::string> history;
  };
  // An empty log_level is expected where a record without that field was accepted, and "info"
  // where none was stored or it was rejected, since the defaults then stay in place.
  const std::vector<Case> cases = {
      {"settings win over theme_mode", {{"app_settings", std::string(kFresh)}, {"theme_mode", "Dark"}},
       ThemeMode::kLight, 200, "info", Lang::kZh, {}},
      {"theme_mode without settings", {{"theme_mode", "Dark"}}, ThemeMode::kDark, 200, "info", Lang::kZh, {}},
      {"rejected settings fall back to theme_mode",
       {{"app_settings", "(theme:Light)"}, {"theme_mode", " Dark "}}, ThemeMode::kDark, 200, "info", Lang::kZh, {}},
      {"rejected theme_mode", {{"theme_mode", "dark"}}, ThemeMode::kLight, 200, "info", Lang::kZh, {}},
      {"partial record", {{"app_settings", "(theme:Dark,page_size:50,lang:En)"}}, ThemeMode::kDark, 50, "",
       Lang::kEn, {}},
      {"page size below the range is clamped", {{"app_settings", "(theme:Light,page_size:5)"}}, ThemeMode::kLight, 10,
       "", Lang::kZh, {}},
      {"page size above the range is clamped", {{"app_settings", "(theme:Light,page_size:100000)"}},
       ThemeMode::kLight, 500, "", Lang::kZh, {}},
      {"history", {{"search_history", "[\"b\",\"a\",]"}}, ThemeMode::kLight, 200, "info", Lang::kZh, {"b", "a"}},
      {"rejected history", {{"search_history", "[\"b\",3]"}}, ThemeMode::kLight, 200, "info", Lang::kZh, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Storage for each case keeps entries of an earlier case from hiding a fallback.
    Storage storage;
    for (const auto& [k, v] : c.entries) storage.set_string(k, v);
    const auto state = settings::restore_state(&storage);
    EXPECT_EQ(state.settings.theme, c.theme);
    EXPECT_EQ(state.settings.page_size, c.page_size);
    EXPECT_EQ(state.settings.log_level, c.log_level);
    EXPECT_EQ(state.settings.lang, c.lang);
    EXPECT_EQ(state.history, c.history);
    // The flags must match the restored settings whichever entry supplied them, so they are
    // checked against the same expected values.
    EXPECT_EQ(UI_THEME.load(), c.theme == ThemeMode::kDark ? 1 : 0);
    EXPECT_EQ(UI_LANGUAGE.load(), c.lang == Lang::kEn ? 1 : 0);
  }
  // A null storage is a valid argument and gives plain defaults, including "info" as the log
  // level.
  const auto none = settings::restore_state(nullptr);
  EXPECT_EQ(none.settings, AppSettings{});
  EXPECT_TRUE(none.history.empty());
}

TEST_F(SettingsTest, SaveWritesThemeByteAndRoundTrips) {
  std::vector<std::string> history;
  for (int i = 0; i < 25; ++i) history.push_back("q" + std::to_string(i));
  // Quotes, a backslash and multi-byte characters in one entry test the escaping through the whole
  // save and restore path.
  history.push_back("say \"hi\" \\ 中文");
  AppSettings s;
  s.theme = ThemeMode::kLight;
  s.lang = Lang::kEn;
  // Set against the Light in s on purpose, so that the checks can tell which source each stored
  // entry was written from.
  UI_THEME = 1;
  Storage storage;
  settings::save_state(storage, s, history);
  EXPECT_EQ(storage.get_string("theme_mode"), "Dark");
  EXPECT_EQ(storage.get_string("app_settings"),
            "(theme:Light,page_size:200,log_level:\"info\",lang:En,filename_only:false,detail_view:Snippets)");
  const auto back = settings::restore_state(&storage);
  // The theme comes back as Light although theme_mode holds Dark, because the accepted
  // app_settings record takes precedence.
  EXPECT_EQ(back.settings, s);
  EXPECT_EQ(back.history, history);  // all 26, no limit on reading
}

}  // namespace
}  // namespace nimbat
