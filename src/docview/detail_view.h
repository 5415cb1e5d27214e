// The detail of one search hit as the detail pane keeps it: the hit's path,
// file name and category, what the match context found in the document
// text (the text, its line starts, the keyword hits, the matching
// paragraphs), and the preview slot, which the main window fills.
//
// Made from the detail worker's answer, then owned by the main window (UI
// thread).
#pragma once

#include <string>

#include "src/docview/preview_data.h"
#include "src/extractor/match_context.h"

namespace nimbat::docview {

using extractor::HitSpan;
using extractor::MatchParagraph;
using extractor::PreviewKind;

struct DetailView : extractor::DetailContent {
  // The path shown, and the bytes that reach the file (they differ for a
  // path that is not UTF-8): every read of the file, its preview and the
  // result actions go by the bytes.
  std::string path;
  std::string path_bytes;
  std::string filename;
  std::string file_type;
  PreviewState preview;
};

}  // namespace nimbat::docview
