// The search page's, the filter window's, the export's and the settings
// window's visible texts, each a pair (Chinese, English), resolved where
// they are used (see texts.h).
#pragma once

#include <span>

#include "src/app/texts.h"

namespace nimbat::app::text {
// Search header and box.
inline constexpr TextPair kNoIndexChecked{"请在左侧选择至少一个索引", "Please select at least one index on the left"};
// Both halves hold three placeholders in the same order: results, indexes, milliseconds. A
// translation that needs another word order would swap the numbers, because a bare {} is filled by
// position.
inline constexpr TextPair kFoundResults{"找到 {} 个结果，在 {} 个索引中搜索，耗时 {} 毫秒",
                                        "Found {} results across {} indexes in {} ms"};
inline constexpr TextPair kWillSearch{"将在 {} 个索引中搜索", "Will search {} index(es)"};
// The summary after a query that does not parse: the list below is the
// earlier search's, and says so.
inline constexpr TextPair kRejectedKeepsList{"查询无效，未搜索；下方仍是「{}」的结果",
                                             "Invalid query, nothing searched; the list below is still for \"{}\""};
// Stands in for the pair above when there is no earlier list to name, so it has no placeholder and
// takes no query text.
inline constexpr TextPair kRejectedNoList{"查询无效，未搜索", "Invalid query, nothing searched"};
inline constexpr TextPair kQueryHint{"输入关键词搜索文件内容…（支持多词、\"精确短语\"）",
                                     "Type keywords to search file contents… (multi-word, \"exact phrase\")"};
inline constexpr TextPair kClearQueryTip{"清空", "Clear"};
inline constexpr TextPair kHistoryTip{"搜索历史", "Search history"};
inline constexpr TextPair kNameOnly{"📄 仅文件名", "📄 Name only"};
inline constexpr TextPair kNameOnlyTip{"仅搜索文件名，不搜索文件内容（查询里可继续用 content: 显式指定内容）",
                                       "Search file names only, not file contents (use content: to target contents "
                                       "explicitly)"};
// The symbol is part of the label in both languages. A pair added to this header also has to be in
// search_texts(), whose span is meant to hold them all for the fonts.
inline constexpr TextPair kSearchButton{"🔍 搜索", "🔍 Search"};
inline constexpr TextPair kSearching{"搜索中…", "Searching…"};
inline constexpr TextPair kHistoryTitle{"搜索历史", "Search History"};
inline constexpr TextPair kNoHistory{"暂无搜索历史", "No search history"};

// Rejected queries and search failures.
inline constexpr TextPair kOnlyPunctuation{"搜索关键词不能仅包含标点符号", "Search keyword cannot be only punctuation"};
// Characters are counted, not bytes: "中" is three bytes long and still too short, while "中文"
// passes. A lone "!" gets the punctuation text instead, and "a!" is accepted.
inline constexpr TextPair kTooShort{"搜索关键词至少需要 2 个字符", "Search keyword needs at least 2 characters"};
inline constexpr TextPair kSelectIndexFirst{"请先在左侧选择至少一个索引", "Please select at least one index on the left"};
inline constexpr TextPair kSearchCrashed{"搜索线程异常终止，请重试（详见 logs/crash.log）",
                                         "The search worker crashed. Please retry (see logs/crash.log)."};
inline constexpr TextPair kSearchFailed{"搜索失败: {}", "Search failed: {}"};
// A query the parser refuses: the toast, then what to look at.
inline constexpr TextPair kInvalidQuery{"查询无法解析：{}", "Invalid query: {}"};
// The reasons from here on start in lower case in English because they are read after the colon of
// kInvalidQuery. The placeholder takes the query itself, whole up to 60 characters ("(linux" stays
// as typed); a longer one is cut to 60 and ends in "…".
inline constexpr TextPair kQuerySyntax{"请检查引号和括号是否成对、AND / OR / NOT 两侧是否有词：{}",
                                       "check that quotes and brackets are paired and that AND, OR and NOT have "
                                       "words beside them: {}"};
inline constexpr TextPair kQueryUnsupported{"含有不支持的写法（例如正则表达式）",
                                            "it uses a form that is not supported (such as a regular expression)"};
// The quotation marks belong to the text, so the field name goes in bare. The cut falls inside
// them: a name of 4000 letters shows its first 60 and "…" before the closing mark.
inline constexpr TextPair kQueryNoSuchField{"没有名为「{}」的字段（可用 content: 或 filename:）",
                                            "there is no field named \"{}\" (use content: or filename:)"};
inline constexpr TextPair kQueryExpectedNumber{"字段值应为数字", "a field value must be a number"};
inline constexpr TextPair kQueryExpectedBool{"字段值应为 true 或 false", "a field value must be true or false"};
inline constexpr TextPair kQueryExpectedBase64{"字段值应为 Base64 编码", "a field value must be Base64"};
inline constexpr TextPair kQueryOnlyExcluding{"只有排除的词，请至少写一个要查找的词",
                                              "it only excludes words; add at least one word to find"};
inline constexpr TextPair kQueryNoField{"没有指定要搜索的字段", "it names no field to search"};
inline constexpr TextPair kQueryFieldNotSearchable{"字段「{}」不能用于搜索", "the field \"{}\" cannot be searched"};
inline constexpr TextPair kQueryFieldWithoutPhrases{"字段「{}」不支持短语搜索",
                                                    "the field \"{}\" does not support phrases"};
// Unlike the field messages, this one puts no marks around its placeholder. The phrase is cut like
// a query, so 500 characters without a break show as 60 and "…".
inline constexpr TextPair kQueryPhraseTooShort{"短语 {} 至少需要两个词", "the phrase {} needs at least two words"};
inline constexpr TextPair kQueryNoAnalyser{"字段「{}」的分词器缺失", "the analyser of the field \"{}\" is missing"};
inline constexpr TextPair kQueryRangeWithPhrase{"范围的边界不能是短语", "a range cannot have a phrase as a bound"};
inline constexpr TextPair kQueryBadDate{"日期格式无效", "a date has an invalid format"};
inline constexpr TextPair kQueryBadFacet{"分类路径格式无效: {}", "a facet path is malformed: {}"};
inline constexpr TextPair kQueryBadIp{"IP 地址格式无效", "an IP address is malformed"};
// The index comes first and the reason second, in both languages.
inline constexpr TextPair kIndexLeftOut{"索引「{}」未参与搜索: {}", "Index \"{}\" was left out of the search: {}"};
inline constexpr TextPair kIndexDamaged{"索引「{}」的文件已损坏，部分结果无法显示",
                                        "The files of index \"{}\" are damaged; some results cannot be shown."};

// Result list.
inline constexpr TextPair kNoResults{"未找到匹配结果", "No matching results"};
inline constexpr TextPair kNoResultsHint{"可尝试更换关键词或调整筛选条件", "Try different keywords or adjust filters"};
inline constexpr TextPair kStartSearching{"输入关键词开始搜索", "Type keywords to start searching"};
inline constexpr TextPair kStartSearchingHint{"支持全文检索，多个词以空格分隔",
                                              "Full-text search; separate words with spaces"};
// The percentage is the hit's score over the best score in the list, so it says nothing across two
// searches. With a top score of 8, a hit of 4 shows 50% and a hit of 1, at 12.5%, shows 13%. A top
// score of 0, or a score that is negative or not a number, gives 0.
inline constexpr TextPair kRelevanceTip{"相关度：相对当前结果最高分的百分比",
                                        "Relevance: percentage relative to the top result"};
// The loaded count goes in first, then the total. Only the spacing around the slash differs
// between the languages.
inline constexpr TextPair kLoadMore{"加载更多（已加载 {} / {} 条）", "Load more ({}/{} loaded)"};
inline constexpr TextPair kOpenFolder{"📁 打开所在目录", "📁 Open Folder"};
inline constexpr TextPair kOpenFile{"📖 打开文件", "📖 Open File"};
inline constexpr TextPair kOpenIndexFailed{"打开索引失败", "Failed to open index"};

// Results header and toolbar.
inline constexpr TextPair kSearchResults{"搜索结果", "Search Results"};
// Opens the filter summary, followed by a space and the type, as in "Type pdf · 1–10 MB · Last 7
// days". With the type "全部" this part is left out, as are the size and time parts when they are
// set to any.
inline constexpr TextPair kTypePart{"类型", "Type"};
inline constexpr TextPair kItemCount{"{} 条", "{} items"};
inline constexpr TextPair kExportMenu{"📤 导出", "📤 Export"};
inline constexpr TextPair kClearFilters{"× 清空筛选", "× Clear filters"};
inline constexpr TextPair kClearFiltersTip{"清除全部筛选条件", "Clear all filter conditions"};
inline constexpr TextPair kFilterButton{"⚙ 筛选", "⚙ Filter"};
inline constexpr TextPair kFilterButtonTip{"设置搜索筛选条件", "Set search filter conditions"};
inline constexpr TextPair kExportAsTxt{"导出为 TXT (.txt)", "Export as TXT (.txt)"};
inline constexpr TextPair kExportAsCsv{"导出为 CSV (.csv)", "Export as CSV (.csv)"};

// Export.
inline constexpr TextPair kNothingToExport{"暂无可导出的搜索结果", "No search results to export"};
// Becomes part of a file name: the local time and the extension are added, giving
// search_results_20250102_030405.csv. Keep characters that a file name cannot hold, such as a
// slash, out of both halves.
inline constexpr TextPair kExportStem{"搜索结果", "search_results"};
inline constexpr TextPair kExportDialogTitle{"导出搜索结果", "Export Search Results"};
inline constexpr TextPair kTextFilesFilter{"文本文件 (*.txt)", "Text files (*.txt)"};
inline constexpr TextPair kCsvFilesFilter{"CSV 文件 (*.csv)", "CSV files (*.csv)"};
// Takes the number of results, then the destination.
inline constexpr TextPair kExported{"已导出 {} 条结果到 {}", "Exported {} results to {}"};
inline constexpr TextPair kExportFailed{"导出失败: {}", "Export failed: {}"};
inline constexpr TextPair kExportWriteFailed{"写入导出文件失败: {}", "Failed to write export file: {}"};
inline constexpr TextPair kExportTitle{"搜索结果导出", "Search Results Export"};
inline constexpr TextPair kExportQuery{"搜索关键词", "Query"};
inline constexpr TextPair kExportedAt{"导出时间", "Exported at"};
inline constexpr TextPair kExportTotal{"结果总数", "Total results"};
inline constexpr TextPair kExportNumber{"序号", "#"};
inline constexpr TextPair kExportFilename{"文件名", "Filename"};
inline constexpr TextPair kExportFileType{"文件类型", "File type"};
inline constexpr TextPair kExportSize{"文件大小", "Size"};
inline constexpr TextPair kExportRelevance{"相关度", "Relevance"};
// The cells below this heading carry their own percent sign, such as "100%". They round halves to
// even, so 12.5 is written 12% and 87.5 is written 88%, whereas the badge on a result card shows
// 13% for 12.5.
inline constexpr TextPair kExportRelevanceColumn{"相关度(%)", "Relevance(%)"};
inline constexpr TextPair kExportPath{"文件路径", "Path"};
inline constexpr TextPair kExportSnippet{"匹配片段", "Snippet"};

// Filter window.
inline constexpr TextPair kFilterWindowTitle{"⚙ 筛选条件", "⚙ Filter Conditions"};
inline constexpr TextPair kFilterHint{"在搜索结果中按条件过滤，点「确定」后生效",
                                      "Filter search results; click Apply to take effect"};
inline constexpr TextPair kFilterConditions{"筛选条件", "Filter Conditions"};
inline constexpr TextPair kReset{"重置", "Reset"};
inline constexpr TextPair kResetTip{"重置为默认（不筛选）", "Reset to default (no filter)"};
inline constexpr TextPair kApply{"确定", "Apply"};
inline constexpr TextPair kFileTypeRow{"文件类型", "File type"};
inline constexpr TextPair kFileTypeRowHint{"按文件类型精确筛选", "Filter by exact file type"};
inline constexpr TextPair kFileSizeRow{"文件大小", "File size"};
inline constexpr TextPair kFileSizeRowHint{"按文件大小范围筛选", "Filter by size range"};
inline constexpr TextPair kModifiedRow{"修改时间", "Modified time"};
inline constexpr TextPair kModifiedRowHint{"按最后修改时间筛选", "Filter by last modified time"};
// A visible label only. The value that means "no type filter" is "全部" in either language, and it
// is not the Chinese half of this pair.
inline constexpr TextPair kAllTypes{"全部类型", "All types"};
// Only the open choice has a pair here; bounded ranges show labels such as "< 1 MB".
inline constexpr TextPair kAnySize{"全部大小", "Any size"};
inline constexpr TextPair kAnyTime{"全部时间", "Any time"};
// Counts from local midnight, not from 24 hours ago: in Berlin in summer that is 22:00 UTC of the
// day before. Where a clock change skips midnight the bound is 0, which leaves no file out.
inline constexpr TextPair kToday{"今天", "Today"};
// Reaches back a fixed 604800 seconds (7 × 86400) from now, so the bound falls at the present time
// of day and not at a midnight.
inline constexpr TextPair kLast7Days{"最近 7 天", "Last 7 days"};
inline constexpr TextPair kLast30Days{"最近 30 天", "Last 30 days"};
// Means 365 days of 86400 seconds, 31536000 in all, not the calendar year. If the clock reads less
// than that, the bound is 0 and does not wrap round.
inline constexpr TextPair kLastYear{"最近 1 年", "Last year"};

// Settings window: search, logs, about.
inline constexpr TextPair kSearchSection{"搜索", "Search"};
inline constexpr TextPair kResultsPerPage{"每页结果条数", "Results per page"};
inline constexpr TextPair kResultsPerPageHint{"首页加载条数，后续通过「加载更多」增量获取",
                                              "Initial page size; load more incrementally"};
// The leading space is part of the unit, so it can follow a number directly. kItemCount, by
// contrast, has a placeholder for its number.
inline constexpr TextPair kItemsUnit{" 条", " items"};
inline constexpr TextPair kLogsSection{"日志", "Logs"};
inline constexpr TextPair kLogLevel{"日志级别", "Log level"};
inline constexpr TextPair kLogLevelHint{"写入 app_config.toml，重启后生效",
                                        "Written to app_config.toml; takes effect after restart"};
inline constexpr TextPair kLogLevelSaveFailed{"写入日志级别失败: {}", "Failed to save log level: {}"};
inline constexpr TextPair kLogLevelSet{"日志级别已设为 {}，重启后生效", "Log level set to {}; takes effect after restart"};
inline constexpr TextPair kAboutSection{"关于", "About"};
inline constexpr TextPair kWebsite{"官网", "Website"};
inline constexpr TextPair kContact{"联系开发者", "Contact developer"};
}  // namespace nimbat::app::text

namespace nimbat::app {
// Every pair above, for the fonts.
std::span<const TextPair> search_texts();
}  // namespace nimbat::app
