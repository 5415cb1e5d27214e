// The UI settings, the search history and the theme, kept across runs in the
// toolkit's storage under "app_settings", "search_history" and "theme_mode".
//
// Stored text, one line without blanks outside quoted texts:
//   theme_mode      Light | Dark
//   search_history  ["report","index"]
//   app_settings    (theme:Light,page_size:200,log_level:"info",lang:Zh,filename_only:false,detail_view:Snippets)
//
// Reading is more lenient than writing: blanks and line breaks between
// tokens, the record name AppSettings before the parenthesis, fields in any
// order, a comma after the last field or text, unknown fields with values of
// any form. An entry that breaks the rules is dropped as a whole and its
// fallback applies.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/main/toolkit_storage.h"
#include "src/main/ui_state.h"

namespace nimbat {

enum class ThemeMode : uint8_t { kLight = 0, kDark = 1 };
enum class Lang : uint8_t { kZh = 0, kEn = 1 };
enum class DetailViewMode : uint8_t { kSnippets = 0, kText = 1, kPreview = 2 };

struct AppSettings {
  ThemeMode theme = ThemeMode::kLight;
  // Hits per result page; the settings window offers 10 to 500.
  uint64_t page_size = 200;
  std::string log_level = "info";
  Lang lang = Lang::kZh;
  bool filename_only = false;
  DetailViewMode detail_view = DetailViewMode::kSnippets;

  bool operator==(const AppSettings&) const = default;

  std::string serialize() const;
  // Nothing when the text is rejected.
  static std::optional<AppSettings> deserialize(std::string_view text);
  // "theme" 0, "page_size" 1, "log_level" 2, "lang" 3, "filename_only" 4,
  // "detail_view" 5, anything else 6.
  static size_t field_index(std::string_view name);
};

inline constexpr size_t kMinPageSize = 10;
inline constexpr size_t kMaxPageSize = 500;

namespace settings {

inline constexpr std::string_view kThemeModeKey = "theme_mode";
inline constexpr std::string_view kSearchHistoryKey = "search_history";
inline constexpr std::string_view kAppSettingsKey = "app_settings";

std::string serialize(ThemeMode theme);
std::string serialize(DetailViewMode mode);
std::optional<ThemeMode> deserialize_theme_mode(std::string_view text);

// A text in double quotes with backslash escapes.
std::string quote(std::string_view text);
std::string serialize_history(const std::vector<std::string>& history);
std::optional<std::vector<std::string>> deserialize_history(std::string_view text);

struct RestoredState {
  AppSettings settings;
  std::vector<std::string> history;
};

// Reads the three entries back (no storage: the defaults and an empty
// history), clamps page_size to 10..500 and sets UI_THEME and UI_LANGUAGE.
RestoredState restore_state(const toolkit::Storage* storage);

// Writes "theme_mode" (from UI_THEME), "search_history" and "app_settings",
// in this order.
void save_state(toolkit::Storage& storage, const AppSettings& settings, const std::vector<std::string>& history);

}  // namespace settings
}  // namespace nimbat
