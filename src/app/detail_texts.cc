// The list of the detail pane's texts.
#include "src/app/detail_texts.h"

#include <array>

namespace nimbat::app {

// Gathers the detail pane's text pairs into one contiguous table and returns a view of it, so that
// font setup can see which characters the pane may draw. The table is kept by hand: a pair added
// to the header but not here still compiles, and its characters are simply missing from the list.
std::span<const TextPair> detail_texts() {
  // The length is deduced from the entries, so a new line needs no count changed.
  static const std::array kTexts{
      text::kClickAResult,
      text::kClickAResultHint,
      text::kReadingFile,
      text::kReadingFileHint,
      text::kDetailLoadFailed,
      text::kDetailWorkerCrashed,
      text::kReadFailed,
      text::kLinesAndChars,
      text::kNameOnlyNote,
      text::kNoParagraphs,
      text::kNoRenderPreview,
      text::kUseTextView,
      text::kPreparingPreview,
      text::kPreviewTruncated,
      text::kMarkdownAsText,
      text::kCopied,
      text::kNothingToCopy,
      text::kBadgeLog,
      text::kBadgeText,
      text::kBadgeCode,
      text::kBadgeMarkup,
      text::kBadgeConfig,
      text::kBadgeFile,
      text::kTabSnippets,
      text::kTabText,
      text::kTabPreview,
      text::kTabSnippetsTip,
      text::kTabTextTip,
      text::kTabPreviewTip,
      text::kPrevHitTip,
      text::kNextHitTip,
      text::kHitCounter,
      text::kNoHitsInContent,
      text::kTooManyHits,
      text::kCopyBlock,
      text::kCopyParagraph,
      text::kParagraphN,
      text::kCurrentHit,
      text::kCopy,
      text::kCopyThisParagraph,
      text::kMarkdownReadFailed,
      text::kPdfPagesFailed,
      text::kNoPreviewData,
      text::kPreviewWorkerCrashed,
      text::kPdfPreviewFailed,
      text::kRenderWorkerEnded,
      text::kPageRenderFailed,
      text::kRenderingPage,
      text::kPrevPage,
      text::kNextPage,
      text::kPageOf,
      text::kHitsOnPage,
      text::kNoHitsOnPage,
      text::kGoToHitPage,
      text::kHitIsOnPage,
  };
  // The span only points at the array, which must be static to outlive this call.
  return kTexts;
}

}  // namespace nimbat::app
