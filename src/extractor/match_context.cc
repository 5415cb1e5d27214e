/*
 * Turns a document's text into what the detail pane draws, in one pass from source to result.
 * extract_match_context gets the text from the index or else from the file, cuts it to the size
 * cap and hands it to detail_of_text. There the text is decoded once into characters with a table
 * of their byte offsets. Searching and windowing count in characters, and results are turned into
 * bytes through that table. Hits come from the shared hit finder, while paragraphs come from a
 * separate search in a lower-cased copy, whose positions are led back to the original characters
 * before they are used.
 */
#include "src/extractor/match_context.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/collector/collector.h"
#include "engine/common/utf8.h"
#include "engine/document/compact_doc.h"
#include "engine/query/term_query.h"
#include "engine/searcher/index_reader.h"
#include "engine/tokenizer/unicode_chars.h"
#include "src/docview/keyword_hits.h"
#include "src/extractor/keywords.h"
#include "src/extractor/lower_case.h"
#include "src/indexer/file_types.h"
#include "src/indexer/schema.h"
#include "src/main/logging.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::extractor {

namespace {

constexpr size_t kHitLimit = 5'000;
constexpr size_t kContextChars = 150;
// Bounds merging only: a lone window around a 400-character keyword is 700 characters long and
// stays whole.
constexpr size_t kMaxMergedChars = 600;
constexpr size_t kMaxParagraphs = 15;
constexpr size_t kFallbackChars = 300;

// The text the index stores for the file at `path_bytes`, when there is one
// and it is not empty. Every failure on the way means "none": the file is
// read instead.
std::optional<std::string> stored_text(const quillon::Index& index, std::string_view path_bytes) {
  const quillon::Schema& schema = index.schema();
  const auto path_field = schema.get_field(indexer::kFieldPath);
  const auto content_field = schema.get_field(indexer::kFieldContent);
  if (!path_field.ok() || !content_field.ok()) return std::nullopt;
  // The reader serves this call only, so it does not follow commits.
  auto reader = quillon::IndexReaderBuilder(index)
                    .reload_policy(quillon::ReloadPolicy::kManual)
                    .num_warming_threads(1)
                    .doc_store_cache_num_blocks(100)
                    .build();
  if (!reader.ok()) return std::nullopt;
  const std::shared_ptr<const quillon::Searcher> searcher = reader->searcher();
  // The file's identity is one of its document's path terms (the only one
  // for a UTF-8 path), and no other file's.
  const quillon::TermQuery query(quillon::Term::from_text(*path_field, indexer::path_identity(path_bytes)),
                                 quillon::IndexRecordOption::kBasic);
  auto found = searcher->search(query, quillon::DocSetCollector());
  if (!found.ok() || found->empty()) return std::nullopt;
  // Any one of the documents of the path; the first by address, so that
  // the same index always gives the same text.
  const quillon::DocAddress address = *std::min_element(found->begin(), found->end());
  auto doc = searcher->doc(address);
  if (!doc.ok()) return std::nullopt;
  // The first content value decides: if it is empty or not a string, no later one is tried.
  for (const auto& [field, value] : doc->field_values()) {
    if (field != *content_field) continue;
    auto view = quillon::try_decode_compact_value(value);
    if (!view.ok()) return std::nullopt;
    const std::optional<std::string_view> text = view->as_str();
    if (!text || text->empty()) return std::nullopt;
    // Copied, because the view owns nothing and the document it was read from ends with this call.
    return std::string(*text);
  }
  return std::nullopt;
}

// The keyword list as it is logged: [['a', 'b'], ['c']].
std::string keyword_list_form(const std::vector<docview::KeywordChars>& keywords) {
  std::string out = "[";
  for (size_t i = 0; i < keywords.size(); ++i) {
    const std::u32string& chars = keywords[i].chars;
    if (i > 0) out += ", ";
    out += '[';
    for (size_t j = 0; j < chars.size(); ++j) {
      if (j > 0) out += ", ";
      out += '\'';
      const char32_t c = chars[j];
      if (c == '\'' || c == '\\') out += '\\';
      append_chars_utf8(std::u32string_view(&chars[j], 1), out);
      out += '\'';
    }
    out += ']';
  }
  out += ']';
  return out;
}

// Every position of `chars` at which `keyword` starts, overlapping ones
// included, appended to `out`.
void find_all(std::u32string_view chars, const std::u32string& keyword, std::vector<size_t>& out) {
  // An empty keyword would otherwise be found at every position.
  if (keyword.empty() || keyword.size() > chars.size()) return;
  // Going on one character further, not one keyword further, is what finds overlaps: "aa" in "aaa"
  // gives 0 and 1.
  for (size_t at = chars.find(keyword); at != std::u32string_view::npos; at = chars.find(keyword, at + 1)) {
    out.push_back(at);
  }
}

// Whether the characters [from, to) of `chars` meet the word edges.
bool meets_edges(const extractor::WordEdges& edges, std::u32string_view chars, size_t from, size_t to) {
  // A 0 stands for no neighbour, at either end of the text. The bounds checks also take positions
  // past the end, which original_range can give.
  return edges.kept_by(from > 0 && from <= chars.size() ? chars[from - 1] : 0, to < chars.size() ? chars[to] : 0);
}

// The original range of an occurrence [start, end) of a lower-cased copy.
std::pair<size_t, size_t> original_range(const LowerCasedChars& lowered, size_t start, size_t end) {
  const size_t from = lowered.original_position(start);
  const size_t to = end == 0 ? 0 : lowered.original_position(end - 1) + 1;
  return {from, std::max(from, to)};
}

}  // namespace

// Needs the positions in ascending order, as each is compared with the last window only. With a
// keyword of 4 characters, 1000 gives [850, 1154); 1200 lies past that, but its window starts at
// 1050 and the union is 504 characters, so the window grows to [850, 1354). For 1400 the union
// would be 704 characters, so [1250, 1554) is added and the two overlap.
std::vector<std::pair<size_t, size_t>> context_windows(const std::vector<size_t>& positions, size_t longest_keyword,
                                                       size_t char_count) {
  std::vector<std::pair<size_t, size_t>> windows;
  for (const size_t p : positions) {
    // The sizes are unsigned, so a position below 150 must not be subtracted from.
    const size_t start = p < kContextChars ? 0 : p - kContextChars;
    const size_t end = std::min(p + longest_keyword + kContextChars, char_count);
    if (windows.empty()) {
      windows.emplace_back(start, end);
    } else {
      auto& last = windows.back();
      if (p <= last.second) {
        // A position already reached by the window never opens another one. If growing would pass
        // the limit it is passed over: after [850, 1354), position 1300 would need 604 characters.
        if (end > last.second && end - last.first <= kMaxMergedChars) last.second = end;
      } else if (start > last.second) {
        windows.emplace_back(start, end);
      } else if (end - last.first <= kMaxMergedChars) {
        last.second = end;
      } else {
        windows.emplace_back(start, end);
      }
    }
    // Stops as soon as the last allowed window is added, so that one is never merged with later
    // positions.
    if (windows.size() == kMaxParagraphs) break;
  }
  return windows;
}

PreviewKind preview_kind(std::string_view path) {
  const std::optional<std::string> extension = indexer::path_extension(path);
  if (!extension) return PreviewKind::kOther;
  const std::string lower = indexer::lowercase_text(*extension);
  if (lower == "md" || lower == "markdown") return PreviewKind::kMarkdown;
  if (lower == "pdf") return PreviewKind::kPdf;
  return PreviewKind::kOther;
}

std::string cut_for_detail(std::string text, std::string_view path, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Backs up to a whole character: "ab中文" has 8 bytes, and a cap of 6 keeps 5, since the last
  // character would need bytes 5 to 7.
  const size_t kept = quillon::utf8_prefix_length(text, max_bytes);
  logging::warn(logging::kTargetExtractor, "文本过长（{} 字节），详情只显示前 {} 字节: {}", text.size(), kept, path);
  text.resize(kept);
  // Resizing alone keeps the old capacity, which could be far larger than the cap.
  text.shrink_to_fit();
  return text;
}

DetailContent detail_of_text(std::string text, std::string_view query, std::string_view path) {
  DetailContent detail;
  detail.kind = preview_kind(path);
  // The length of the text as handed in, so after the cut when called from extract_match_context.
  detail.text_len = text.size();

  // The characters and the byte offset of each, the text's length last.
  std::u32string chars;
  std::vector<uint64_t> byte_of;
  // A character takes at least one byte, so the byte count is enough room for both.
  chars.reserve(text.size());
  byte_of.reserve(text.size() + 1);
  for (size_t at = 0; at < text.size();) {
    const quillon::DecodedChar c = quillon::decode_utf8_char(text, at);
    chars.push_back(c.code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(c.code_point));
    byte_of.push_back(at);
    at += c.length;
  }
  byte_of.push_back(text.size());
  const size_t n = chars.size();
  detail.char_count = n;
  // Positions past the last character give the text's length, which covers the clamped ends of
  // original_range.
  const auto byte_at = [&](size_t char_pos) { return char_pos < byte_of.size() ? byte_of[char_pos] : text.size(); };

  // Lines, and the longest one without its final CRs and LFs.
  detail.line_starts.push_back(0);
  {
    uint64_t line_chars = 0;
    uint64_t trailing = 0;
    for (size_t i = 0; i < n; ++i) {
      ++line_chars;
      // Counts the CRs and LFs at the end of the line so far; any other character sets it back, so
      // a CR inside a line counts towards its length. "longer line\r\n" has 13 characters, 2 of
      // them trailing, which gives 11.
      trailing = (chars[i] == '\r' || chars[i] == '\n') ? trailing + 1 : 0;
      if (chars[i] == '\n') {
        // For a line feed ending the text this reads the extra last entry: "abc\n" gives the
        // starts 0 and 4.
        detail.line_starts.push_back(byte_of[i + 1]);
        detail.longest_line = std::max(detail.longest_line, line_chars - trailing);
        line_chars = 0;
        trailing = 0;
      }
    }
    // The last line has no line feed to close it in the loop.
    detail.longest_line = std::max(detail.longest_line, line_chars - trailing);
  }

  // Hits. A quoted text of the query is one keyword, for the hits and the
  // paragraphs alike: a phrase counts where its words stand together.
  const std::vector<docview::KeywordChars> keywords = docview::keyword_chars(query);
  if (!text.empty() && !keywords.empty()) {
    bool truncated = false;
    for (const auto& [start, end] :
         docview::find_keyword_hits(keywords, std::u32string_view(chars), kHitLimit, truncated)) {
      HitSpan span{byte_at(start), byte_at(end), 0};
      const auto after = std::upper_bound(detail.line_starts.begin(), detail.line_starts.end(), span.byte_start);
      span.line = static_cast<uint64_t>(after - detail.line_starts.begin()) - 1;
      detail.hits.push_back(span);
    }
    detail.hits_truncated = truncated;
  }

  // Paragraphs around the occurrences of the keywords.
  std::vector<std::pair<size_t, size_t>> windows;
  if (keywords.empty()) {
    logging::debug(logging::kTargetExtractor, "查询中没有有效的关键词，返回空结果");
  } else {
    logging::info(logging::kTargetExtractor, "Finding snippets for query: '{}', terms: {}", query,
                  keyword_list_form(keywords));
    const LowerCasedChars lowered(chars);
    std::vector<size_t> positions;
    for (const docview::KeywordChars& keyword : keywords) {
      std::vector<size_t> at;
      find_all(lowered.chars(), keyword.chars, at);
      for (const size_t p : at) {
        const auto [from, to] = original_range(lowered, p, p + keyword.chars.size());
        // Edges are checked on the original characters, and the original start is kept, since the
        // windows cut the original text.
        if (meets_edges(keyword.edges, chars, from, to)) positions.push_back(from);
      }
    }
    if (positions.empty()) {
      logging::debug(logging::kTargetExtractor, "未找到匹配的片段，返回空结果");
    } else {
      logging::debug(logging::kTargetExtractor, "找到 {} 个匹配位置", positions.size());
      // The positions were gathered keyword by keyword, and two keywords can start at the same
      // place; context_windows needs them sorted and distinct.
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      size_t longest = 0;
      for (const auto& keyword : keywords) longest = std::max(longest, keyword.chars.size());
      windows = context_windows(positions, longest, n);
      logging::debug(logging::kTargetExtractor, "生成了 {} 个片段范围", windows.size());
    }
  }

  for (const auto& [start, end] : windows) {
    MatchParagraph paragraph;
    paragraph.byte_start = byte_at(start);
    paragraph.byte_end = byte_at(end);
    paragraph.text = text.substr(paragraph.byte_start, paragraph.byte_end - paragraph.byte_start);
    paragraph.cut_before = start > 0;
    paragraph.cut_after = end < n;
    const std::u32string_view piece(chars.data() + start, end - start);
    // The piece is lower-cased on its own, so positions count from the window's start, and a
    // keyword cut by the window's edge gets no highlight here.
    const LowerCasedChars lowered(piece);
    for (const docview::KeywordChars& keyword : keywords) {
      std::vector<size_t> at;
      find_all(lowered.chars(), keyword.chars, at);
      for (const size_t p : at) {
        const auto [from, to] = original_range(lowered, p, p + keyword.chars.size());
        // Looks at the whole text, not the piece, so that a word cut by the window's edge does not
        // pass for a word's start or end.
        if (!meets_edges(keyword.edges, chars, start + from, start + to)) continue;
        const uint64_t b0 = byte_at(start + from) - paragraph.byte_start;
        const uint64_t b1 = byte_at(start + to) - paragraph.byte_start;
        if (b0 >= b1) continue;
        // The earlier keyword of the query wins a shared byte. In "an ab in", the query "ab b"
        // marks [3, 5) and drops the "b" inside it, while "b ab" marks [4, 5) and drops "ab".
        // Ranges that only touch are both kept.
        const bool shares = std::any_of(paragraph.highlights.begin(), paragraph.highlights.end(),
                                        [&](const auto& h) { return b0 < h.second && h.first < b1; });
        if (!shares) paragraph.highlights.emplace_back(b0, b1);
      }
    }
    std::sort(paragraph.highlights.begin(), paragraph.highlights.end());
    detail.paragraphs.push_back(std::move(paragraph));
  }

  // Reached without keywords or without an occurrence. A text of white space only gets no
  // paragraph at all. cut_before stays false even when leading white space was skipped.
  if (detail.paragraphs.empty()) {
    size_t first = 0;
    while (first < n && is_white_space(chars[first])) ++first;
    if (first < n) {
      const size_t end = std::min(first + kFallbackChars, n);
      MatchParagraph paragraph;
      paragraph.byte_start = byte_at(first);
      paragraph.byte_end = byte_at(end);
      paragraph.text = text.substr(paragraph.byte_start, paragraph.byte_end - paragraph.byte_start);
      paragraph.cut_after = n - first > kFallbackChars;
      detail.paragraphs.push_back(std::move(paragraph));
    }
  }
  // Must come last: the paragraphs and byte_at read the text until here.
  detail.text = std::move(text);
  return detail;
}

// The path bytes find the document or file; the shown path serves only the result, the log and the
// preview kind. On return either the content or the error is set, not both.
DetailResult extract_match_context(const quillon::Index& index, std::string_view path, std::string_view path_bytes,
                                   std::string_view filename, std::string_view file_type, std::string_view query) {
  // Filled in the order of the struct's fields; the first four are all strings, so a swap would
  // still compile.
  DetailResult result{std::string(path),      std::string(path_bytes), std::string(filename),
                      std::string(file_type), std::nullopt,            std::nullopt};
  std::optional<std::string> text = stored_text(index, path_bytes);
  if (!text) {
    zhextractor::Extracted<std::string> extracted =
        zhextractor::extract_text(std::filesystem::path(std::string(path_bytes)));
    if (!extracted.ok()) {
      result.error = extracted.error().text();
      return result;
    }
    text = std::move(extracted).value();
  }
  result.content = detail_of_text(cut_for_detail(std::move(*text), path), query, path);
  return result;
}

}  // namespace nimbat::extractor
