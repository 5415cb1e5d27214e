// The detail pane's visible texts, each a pair (Chinese, English), resolved
// where they are drawn (see texts.h).
#pragma once

#include <span>

#include "src/app/texts.h"

namespace nimbat::app::text {
// States of the pane.
inline constexpr TextPair kClickAResult{"点击搜索结果", "Click a search result"};
inline constexpr TextPair kClickAResultHint{"查看文件中的匹配段落，关键词高亮显示",
                                            "View matching paragraphs with highlighted keywords"};
inline constexpr TextPair kReadingFile{"正在读取文件内容…", "Reading file content…"};
inline constexpr TextPair kReadingFileHint{"大文件解析可能稍慢，请稍候", "Large files may take a moment"};
// Stands in when the detail worker answers with neither a detail nor an error text; an error text
// such as "Permission denied" is shown as it is instead. UI_LANGUAGE 0 picks the first string of a
// pair and 1 the second.
inline constexpr TextPair kDetailLoadFailed{"详情加载失败", "Failed to load details"};
// For a worker whose channel closes without any answer, as opposed to one that answers with a
// failure.
inline constexpr TextPair kDetailWorkerCrashed{"详情加载线程异常终止（详见 logs/crash.log）",
                                               "The detail worker crashed (see logs/crash.log)."};
inline constexpr TextPair kReadFailed{"读取失败: {}", "Failed to read: {}"};
// Both languages take the line count first and the character count second, so one argument order
// serves both.
inline constexpr TextPair kLinesAndChars{"{} 行 · {} 字符", "{} lines · {} chars"};
inline constexpr TextPair kNameOnlyNote{"「仅文件名」模式：命中的是文件名，以下为文件内容预览",
                                        "\"Name only\" mode: matched on the file name — the text below is a content preview"};
inline constexpr TextPair kNoParagraphs{"未能提取到匹配段落", "No matching paragraphs found"};
inline constexpr TextPair kNoRenderPreview{"该格式暂不支持渲染预览", "Rendering preview is not supported for this format"};
// Quotes the label of kTabText in both languages, as kPreviewTruncated does; renaming that tab
// means changing these too.
inline constexpr TextPair kUseTextView{"用「全文」视图查看带行号的内容",
                                       "Use the Text view to see the content with line numbers"};
inline constexpr TextPair kPreparingPreview{"正在准备预览…", "Preparing preview…"};
inline constexpr TextPair kPreviewTruncated{"文档过长，预览已截断（请用「全文」视图或打开文件查看完整内容）",
                                            "Document too long — preview truncated (use the Text view or open the file)"};
// The unit is part of the text, so the argument is a number of megabytes, not bytes.
inline constexpr TextPair kMarkdownAsText{"Markdown 文件过大（超过 {} MB），以纯文本显示",
                                          "Markdown file too large (over {} MB) — shown as plain text"};
inline constexpr TextPair kCopied{"已复制到剪贴板", "Copied to clipboard"};
inline constexpr TextPair kNothingToCopy{"没有可复制的段落", "Nothing to copy"};

// Category badges.
inline constexpr TextPair kBadgeLog{"日志", "Log"};
inline constexpr TextPair kBadgeText{"文本", "Text"};
inline constexpr TextPair kBadgeCode{"代码", "Code"};
inline constexpr TextPair kBadgeMarkup{"标记", "Markup"};
inline constexpr TextPair kBadgeConfig{"配置", "Config"};
// The badge for a file type without a category of its own, such as "other". The type "pdf" is
// labelled "PDF" in either language and has no pair here.
inline constexpr TextPair kBadgeFile{"文件", "File"};

// Toolbar.
inline constexpr TextPair kTabSnippets{"片段", "Snippets"};
inline constexpr TextPair kTabText{"全文", "Text"};
inline constexpr TextPair kTabPreview{"预览", "Preview"};
inline constexpr TextPair kTabSnippetsTip{"命中片段卡片（每处命中一段上下文）", "Hit snippet cards (context around each hit)"};
inline constexpr TextPair kTabTextTip{"全文 + 行号，可跳转到每一处命中", "Full text with line numbers, jump between hits"};
inline constexpr TextPair kTabPreviewTip{"MD 按结构渲染 / PDF 按页渲染", "Render Markdown structure / PDF pages"};
// The shortcut is spelled out in the text here and in kNextHitTip, so it has to change together
// with the key binding.
inline constexpr TextPair kPrevHitTip{"上一处命中（Shift+F3）", "Previous hit (Shift+F3)"};
inline constexpr TextPair kNextHitTip{"下一处命中（F3）", "Next hit (F3)"};
// Position first, then total. Hits are indexed from 0 in the app's state: with three hits,
// stepping back from the first wraps to index 2.
inline constexpr TextPair kHitCounter{"第 {} / {} 处", "Hit {} / {}"};
inline constexpr TextPair kNoHitsInContent{"无正文命中", "No hits in content"};
inline constexpr TextPair kTooManyHits{"命中过多，已截断", "Too many hits — truncated"};
inline constexpr TextPair kCopyBlock{"📋 复制本块", "📋 Copy block"};
inline constexpr TextPair kCopyParagraph{"📋 复制段落", "📋 Copy paragraph"};

// Snippet cards and Markdown blocks.
inline constexpr TextPair kParagraphN{"段落 {}", "Paragraph {}"};
inline constexpr TextPair kCurrentHit{"当前命中", "Current hit"};
inline constexpr TextPair kCopy{"📋 复制", "📋 Copy"};
inline constexpr TextPair kCopyThisParagraph{"复制本段文字", "Copy this paragraph"};

// Preview worker and PDF pages.
inline constexpr TextPair kMarkdownReadFailed{"读取 Markdown 源文件失败: {}", "Failed to read the Markdown source: {}"};
inline constexpr TextPair kPdfPagesFailed{"提取 PDF 分页信息失败: {}", "Failed to extract PDF page info: {}"};
// Shown when the preview worker replies with neither data nor a message of its own.
inline constexpr TextPair kNoPreviewData{"预览数据为空", "No preview data"};
inline constexpr TextPair kPreviewWorkerCrashed{"预览线程异常终止", "The preview worker crashed"};
// The toast for a failed page render. The renderer's message replaces the placeholder unchanged,
// so it may be in another language than the text around it.
inline constexpr TextPair kPdfPreviewFailed{"PDF 预览渲染失败: {}", "PDF preview failed: {}"};
// The English begins in lower case because it reads as a reason following a colon, not as a
// sentence of its own.
inline constexpr TextPair kRenderWorkerEnded{"渲染线程未返回结果", "the render thread ended without an answer"};
// Stays on a page marked as failed, which is not requested again on later frames; stepping to a
// hit on that page clears the mark and allows one more try.
inline constexpr TextPair kPageRenderFailed{"本页渲染失败（详见 toast 提示与 logs）",
                                            "Failed to render this page (see the toast and logs)"};
inline constexpr TextPair kRenderingPage{"正在渲染页面…", "Rendering page…"};
inline constexpr TextPair kPrevPage{"◀ 上一页", "◀ Prev"};
inline constexpr TextPair kNextPage{"下一页 ▶", "Next ▶"};
// Page indexes start at 0 in the app's state, where index 0 is page 1.
inline constexpr TextPair kPageOf{"第 {} / {} 页", "Page {} / {}"};
inline constexpr TextPair kHitsOnPage{"本页 {} 处命中", "{} hits on this page"};
inline constexpr TextPair kNoHitsOnPage{"本页无命中", "No hits on this page"};
// The pager moves independently of the current hit, so the page on screen need not be the one
// holding it.
inline constexpr TextPair kGoToHitPage{"跳到命中页", "Go to hit page"};
inline constexpr TextPair kHitIsOnPage{"命中位于第 {} 页", "The hit is on page {}"};
}  // namespace nimbat::app::text

namespace nimbat::app {
// Every pair above, for the fonts.
std::span<const TextPair> detail_texts();
}  // namespace nimbat::app
