// The main window's visible texts, each a pair (Chinese, English), and the
// small shared routines that turn values into texts: sizes, file-type
// labels and icons.
//
// A pair is resolved by UI_LANGUAGE where it is used, so a language switch
// shows in every text drawn afterwards; texts stored when something happens
// (toasts, job status lines) are resolved once, then. Pure functions; any
// thread may call them (workers resolve texts they make).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/main/ui_state.h"

namespace nimbat::app {

struct TextPair {
  std::string_view zh;
  std::string_view en;

  // The member of the language in force.
  std::string_view get() const { return ui_is_english() ? en : zh; }
};

// The pair's text of the language in force with `args` filled in.
template <class... Args>
std::string format_text(const TextPair& pair, Args&&... args) {
  return fmt::format(fmt::runtime(pair.get()), std::forward<Args>(args)...);
}

namespace text {
// Window and header.
inline constexpr TextPair kWindowTitle{"Nimbat-AI 文件索引与搜索系统", "Nimbat-AI File Index & Search System"};
inline constexpr TextPair kHeaderTitle{"文件内容搜索", "Document Content Search"};
inline constexpr TextPair kHeaderTagline{"毫秒级全文搜索引擎，支持多索引和内容预览",
                                         "Millisecond full-text search with multi-index & content preview"};
inline constexpr TextPair kThemeDark{"🌙 深色", "🌙 Dark"};
inline constexpr TextPair kThemeLight{"☀️ 浅色", "☀️ Light"};
inline constexpr TextPair kSwitchToDark{"切换到深色主题", "Switch to dark theme"};
inline constexpr TextPair kSwitchToLight{"切换到浅色主题", "Switch to light theme"};
inline constexpr TextPair kSettingsTooltip{"设置", "Settings"};
inline constexpr TextPair kAll{"全部", "All"};

// Index jobs.
inline constexpr TextPair kPreparing{"准备中…", "Preparing…"};
inline constexpr TextPair kScanning{"扫描文件…", "Scanning files…"};
inline constexpr TextPair kIndexBusy{"该索引正在更新中，请稍候", "This index is being updated, please wait"};
inline constexpr TextPair kRebuilding{"重建索引「{}」", "Rebuilding index \"{}\""};
inline constexpr TextPair kIndexCompleted{"索引「{}」构建完成，共 {} 个文件", "Index \"{}\" completed with {} files"};
inline constexpr TextPair kNoIndexableFiles{"索引「{}」未找到可索引的文本文件",
                                            "No indexable text files found in \"{}\""};
inline constexpr TextPair kIndexingFailed{"索引失败: {}", "Indexing failed: {}"};
inline constexpr TextPair kIndexWorkerCrashed{"索引线程异常终止（详见 logs/crash.log）",
                                              "the index worker crashed (see logs/crash.log)"};
inline constexpr TextPair kRegistrySaveFailed{"保存索引列表失败: {}", "Failed to save the index list: {}"};
inline constexpr TextPair kIndexDamagedRebuilding{"索引文件已损坏，正在从头重建",
                                                  "The index files are damaged; rebuilding from scratch"};
inline constexpr TextPair kRegistryRecovered{"索引列表文件无法读取，已从其副本和索引文件夹恢复 {} 个索引",
                                             "The index list file could not be read; {} indexes were recovered from "
                                             "its copy and the index folders"};
inline constexpr TextPair kRegistryCompleted{"索引列表缺少 {} 个索引，已从其副本和索引文件夹找回",
                                             "The index list lacked {} indexes; they were recovered from its copy "
                                             "and the index folders"};
// Index folders that nothing identifies: kept as they are, never removed.
inline constexpr TextPair kIndexFoldersUnlisted{"{} 个索引文件夹无法识别，未列出，保留在 {}",
                                                "{} index folders could not be identified; they are kept, unlisted, "
                                                "in {}"};

// Index panel.
inline constexpr TextPair kIndexManagement{"索引管理", "Index Management"};
inline constexpr TextPair kAddFolderIndex{"➕  添加文件夹索引", "➕  Add Folder Index"};
inline constexpr TextPair kStartedIndexing{"开始索引「{}」", "Started indexing \"{}\""};
inline constexpr TextPair kIndexing{"索引中…", "Indexing…"};
inline constexpr TextPair kExistingIndexes{"已有索引", "Existing Indexes"};
inline constexpr TextPair kSelectAll{"全选", "Select all"};
inline constexpr TextPair kSelectAllTooltip{"勾选全部索引", "Check all indexes"};
inline constexpr TextPair kClearAll{"取消全选", "Clear all"};
inline constexpr TextPair kClearAllTooltip{"取消勾选全部索引", "Uncheck all indexes"};
inline constexpr TextPair kCheckHint{"☑ 勾选索引参与搜索，支持多选", "☑ Check indexes to include in search"};
inline constexpr TextPair kFileCount{"{} 文件", "{} files"};
inline constexpr TextPair kIndexSize{"索引 {}", "Index {}"};
inline constexpr TextPair kNoIndexes{"暂无索引", "No indexes"};
inline constexpr TextPair kNoIndexesHint{"点击上方按钮添加文件夹", "Click the button above to add a folder"};

// Rebuild and delete.
inline constexpr TextPair kRebuild{"🔄 重建", "🔄 Rebuild"};
inline constexpr TextPair kDelete{"🗑 删除", "🗑 Delete"};
inline constexpr TextPair kConfirmDeleteTitle{"确认删除", "Confirm Delete"};
inline constexpr TextPair kConfirmDeleteQuestion{"确定删除索引「{}」吗？", "Delete index \"{}\"?"};
inline constexpr TextPair kConfirmDeleteNotice{"索引文件将被永久删除，原始文件不受影响。",
                                               "The index will be permanently deleted. Original files are unaffected."};
inline constexpr TextPair kCancel{"取消", "Cancel"};
inline constexpr TextPair kConfirmDelete{"删除", "Delete"};
inline constexpr TextPair kDeleteFailed{"删除失败: {}", "Delete failed: {}"};
inline constexpr TextPair kDeleted{"索引「{}」已删除", "Index \"{}\" deleted"};
inline constexpr TextPair kDeleteWhileBusy{"该索引正在更新中，请在更新结束后再删除",
                                           "This index is being updated; delete it once the update has finished"};
inline constexpr TextPair kNotAnIndexDirectory{"{} 不是本程序的索引目录", "{} is not an index directory of this program"};
// The index has left the list and the registry; its files could not all be
// removed.
inline constexpr TextPair kIndexFilesLeft{"索引已移除，但其文件未能全部删除，仍在 {}：{}",
                                          "the index was removed, but its files stay at {}: {}"};

// Settings window.
inline constexpr TextPair kSettingsWindowTitle{"⚙️ 设置", "⚙️ Settings"};
inline constexpr TextPair kSettingsSubtitle{"自定义外观与搜索行为", "Customize appearance & search behavior"};
inline constexpr TextPair kAppearance{"外观", "Appearance"};
inline constexpr TextPair kInterfaceLanguage{"界面语言", "Interface language"};
inline constexpr TextPair kInterfaceLanguageHint{"切换界面中英文显示", "Switch between Chinese and English"};
inline constexpr TextPair kThemeRow{"主题", "Theme"};
inline constexpr TextPair kThemeRowHint{"切换界面明暗配色", "Switch between light and dark"};
inline constexpr TextPair kThemeButtonLight{"☀️  浅色", "☀️  Light"};
inline constexpr TextPair kThemeButtonDark{"🌙  深色", "🌙  Dark"};
}  // namespace text

// Every pair above, for the fonts (their characters must be drawable at
// every text size).
std::span<const TextPair> all_texts();

// "{} B" below 1024, "{:.1} KB" below 1048576, else "{:.1} MB".
std::string format_size(uint64_t bytes);

// The label of a file-type choice key: "全部" is "All" in English; any other
// key is shown as it is.
std::string translate_label(std::string_view key);

// The icon of a file category stored by the indexer; "📄" for any other.
std::string_view file_type_icon(std::string_view file_type);

// "%Y-%m-%d %H:%M" in the local time zone; the plain number of seconds when
// the value is no calendar date.
std::string format_local_time(uint64_t unix_seconds);

}  // namespace nimbat::app
