// The match context of one document for the detail pane: the document's
// text, every keyword hit in it with its line, and at most 15 context
// paragraphs around the hits with their highlights.
//
//   DetailResult r = extractor::extract_match_context(index, hit.path, hit.path_bytes, hit.filename,
//                                                     hit.file_type, query);
//   if (r.error) show(*r.error); else draw(*r.content);
//
// The text is the `content` stored in the hit's index when it is there and
// not empty (even if the file changed since), else the file's text as the
// text extractor reads it now. Both are found by the file's path bytes,
// which tell apart files whose shown paths look alike (bytes that are not
// UTF-8 all show as U+FFFD). Hits (at most 5,000, then `hits_truncated`)
// use the keyword-hit finder's character rule; paragraphs come from
// occurrences of the keywords in the lower-cased text: a window from 150
// characters before an occurrence to 150 characters after the longest
// keyword, windows merged while at most 600 characters long; without any
// occurrence, the first 300 characters of the text.
//
// The pane works over at most kMaxDetailTextBytes of the text (its first
// bytes, cut at a character boundary; the log says when it cuts): the hit
// search and the line table take some 24 bytes of memory per character, so
// a 200 MB log shown whole would take gigabytes.
//
// Includes the engine's Index. Runs on the calling thread (the detail
// worker); every call builds and drops its own reader of the index. Writes
// log records with the target nimbat_search::extractor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index/index.h"

namespace nimbat::extractor {

inline constexpr size_t kMaxDetailTextBytes = size_t{8} << 20;

// One keyword hit: a byte range of the text and the 0-based line holding
// its start.
struct HitSpan {
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;
  uint64_t line = 0;

  bool operator==(const HitSpan&) const = default;
};

// One context paragraph, an exact piece of the text.
struct MatchParagraph {
  std::string text;
  // Byte ranges inside `text`, sorted by start, pairwise without a shared
  // byte.
  std::vector<std::pair<uint64_t, uint64_t>> highlights;
  // The byte range of `text` in the document text.
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;
  // Whether the document text goes on before and after the paragraph.
  bool cut_before = false;
  bool cut_after = false;

  bool operator==(const MatchParagraph&) const = default;
};

// The rendered preview a file gets.
enum class PreviewKind : uint8_t { kMarkdown = 0, kPdf = 1, kOther = 2 };

// Everything the pane shows that comes from the document text.
struct DetailContent {
  std::string text;
  // 0, then the offset after every line feed.
  std::vector<uint64_t> line_starts;
  uint64_t text_len = 0;
  std::vector<HitSpan> hits;
  std::vector<MatchParagraph> paragraphs;
  uint64_t char_count = 0;
  // Characters of the longest line, its final CRs and LFs not counted.
  uint64_t longest_line = 0;
  bool hits_truncated = false;
  PreviewKind kind = PreviewKind::kOther;

  bool operator==(const DetailContent&) const = default;
};

// The detail worker's answer: the hit's own texts, then either the content
// or the error text of a file that could not be read. (The main window adds
// the preview slot, not yet requested, when it keeps the result.)
struct DetailResult {
  // The path shown, and the bytes that reach the file.
  std::string path;
  std::string path_bytes;
  std::string filename;
  std::string file_type;
  std::optional<DetailContent> content;
  std::optional<std::string> error;
};

// Never fails: a file that cannot be read gives its error in the result.
DetailResult extract_match_context(const quillon::Index& index, std::string_view path, std::string_view path_bytes,
                                   std::string_view filename, std::string_view file_type, std::string_view query);

// ---- the steps, for tests ----

// `text` cut to at most `max_bytes` bytes at a character boundary, with a
// WARN record naming `path` when it is cut.
std::string cut_for_detail(std::string text, std::string_view path, size_t max_bytes = kMaxDetailTextBytes);

// Hits, paragraphs and statistics of an already obtained text.
DetailContent detail_of_text(std::string text, std::string_view query, std::string_view path);

// Context windows [start, end) in characters for sorted, distinct
// occurrence positions, the longest keyword's length and the text's length.
std::vector<std::pair<size_t, size_t>> context_windows(const std::vector<size_t>& positions, size_t longest_keyword,
                                                       size_t char_count);

PreviewKind preview_kind(std::string_view path);

}  // namespace nimbat::extractor
