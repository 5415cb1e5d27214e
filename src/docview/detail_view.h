// The detail of one search hit as the detail pane shows it: the document's
// extracted text with its line starts, the keyword hits, the matching
// paragraphs and the preview slot. Made by the keyword-context extraction
// on a worker thread, then owned by the main window (UI thread).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/docview/preview_data.h"

namespace nimbat::docview {

// One keyword hit in the detail text; hits are in text order and never
// overlap or touch.
struct HitSpan {
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;
  uint64_t line = 0;
  bool operator==(const HitSpan&) const = default;
};

// A context window around hits.
struct MatchParagraph {
  std::string text;
  // Byte ranges into `text`.
  std::vector<std::pair<uint64_t, uint64_t>> highlights;
  // The window's bytes [start, end) in the detail text.
  uint64_t start = 0;
  uint64_t end = 0;
  bool cut_before = false;
  bool cut_after = false;
};

enum class PreviewKind { kMarkdown, kPdf, kOther };

struct DetailView {
  std::string path;
  std::string filename;
  std::string file_type;
  std::string text;
  // Byte offset of the start of every line, ascending; one per line.
  std::vector<uint64_t> line_starts;
  uint64_t text_len = 0;
  std::vector<HitSpan> hits;
  std::vector<MatchParagraph> paragraphs;
  PreviewState preview;
  uint64_t char_count = 0;
  // In characters.
  uint64_t longest_line = 0;
  bool hits_truncated = false;
  PreviewKind kind = PreviewKind::kOther;
};

}  // namespace nimbat::docview
