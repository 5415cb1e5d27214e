/*
 * Gathers the text pairs into one table and turns sizes, file-type keys and times into text for
 * the screen. Input that a lookup or the time conversion does not know falls back to something
 * showable: the key itself, a plain page icon or the bare number. The tables are constant and
 * nothing is kept between calls.
 */
#include "src/app/texts.h"

#include <time.h>

#include <array>
#include <ctime>
#include <limits>

namespace nimbat::app {

std::span<const TextPair> all_texts() {
  using namespace text;
  // Static storage keeps the returned span valid after the call. A new pair must be added here by
  // hand.
  static constexpr std::array kAll_ = {
      kWindowTitle,       kHeaderTitle,         kHeaderTagline,        kThemeDark,          kThemeLight,
      kSwitchToDark,      kSwitchToLight,       kSettingsTooltip,      kAll,                kPreparing,
      kScanning,          kIndexBusy,           kRebuilding,           kIndexCompleted,     kNoIndexableFiles,
      kIndexingFailed,    kIndexWorkerCrashed,  kRegistrySaveFailed,   kIndexManagement,    kAddFolderIndex,
      kStartedIndexing,   kIndexing,            kExistingIndexes,      kSelectAll,          kSelectAllTooltip,
      kClearAll,          kClearAllTooltip,     kCheckHint,            kFileCount,          kIndexSize,
      kNoIndexes,         kNoIndexesHint,       kRebuild,              kDelete,             kConfirmDeleteTitle,
      kConfirmDeleteQuestion, kConfirmDeleteNotice, kCancel,           kConfirmDelete,      kDeleteFailed,
      kDeleted,           kDeleteWhileBusy,     kNotAnIndexDirectory,  kSettingsWindowTitle, kSettingsSubtitle,
      kAppearance,        kInterfaceLanguage,   kInterfaceLanguageHint, kThemeRow,          kThemeRowHint,
      kThemeButtonLight,  kThemeButtonDark,     kIndexFilesLeft,      kIndexDamagedRebuilding, kRegistryRecovered,
      kRegistryCompleted, kIndexFoldersUnlisted,
  };
  return kAll_;
}

// 1536 gives "1.5 KB". Rounding can reach the next unit's size: 1048575 gives "1024.0 KB". There
// is no larger unit than MB.
std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string translate_label(std::string_view key) {
  // The key is the Chinese text in either language, so editing that text also changes the key.
  if (key == text::kAll.zh) return std::string(text::kAll.get());
  return std::string(key);
}

std::string_view file_type_icon(std::string_view file_type) {
  static constexpr std::pair<std::string_view, std::string_view> kIcons[] = {
      {"pdf", "📕"},  {"word", "📘"}, {"excel", "📈"}, {"text", "📝"},   {"code", "💻"},
      {"json", "📃"}, {"log", "📋"},  {"csv", "📊"},   {"markup", "🌐"}, {"config", "⚙️"},
  };
  for (const auto& [type, icon] : kIcons) {
    if (type == file_type) return icon;
  }
  return "📄";
}

std::string format_local_time(uint64_t unix_seconds) {
  // The check keeps the cast to time_t from overflowing. A null from localtime_r, for a year that
  // does not fit, or a 0 from strftime also ends at the plain number.
  if (unix_seconds <= static_cast<uint64_t>(std::numeric_limits<time_t>::max())) {
    const auto seconds = static_cast<time_t>(unix_seconds);
    struct tm local {};
    char buffer[64];
    if (::localtime_r(&seconds, &local) != nullptr &&
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local) > 0) {
      return buffer;
    }
  }
  return fmt::format("{}", unix_seconds);
}

}  // namespace nimbat::app
