// Where the Text view's hits stand in the Markdown preview.
//
// The Text view shows the text the Markdown reader made of the file (its
// literal text runs, a blank line after each; no code, no markup) and its
// hits are byte ranges of that text. The preview shows the file parsed
// again with tables, strikethrough and autolinks, code included. Neither
// text is a part of the other, but both are made of the parser's nodes,
// and every node knows the lines and columns of the source it came from.
// So each hit of the Text view is carried to the source bytes it was read
// from, and from there to whichever piece of a preview block or table cell
// shows those bytes: the preview marks a hit where the Text view has it,
// under the same number, and nowhere else (a code block, which the Text
// view does not show, is marked only when the Text view is the file's
// source itself, as for a file too large to be parsed).
//
// Inside one node the literal and its source differ only by what the
// parser decoded (backslash escapes, entities, a container's prefix on a
// code line): the literal's characters are found in order in the node's
// source, each within a short distance of the one before.
//
// Pure functions; any thread (the preview worker's).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/docview/markdown_model.h"
#include "src/extractor/match_context.h"

namespace nimbat::docview {

// A hit of the Text view, numbered as the detail's hits, as the bytes
// [begin, end) of the Markdown source it was read from.
struct SourceHit {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t number = 0;
  bool operator==(const SourceHit&) const = default;
};

// A hit on a text of the preview (a block's or a cell's): its bytes
// [begin, end) and its number.
struct NumberedRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t number = 0;
  bool operator==(const NumberedRange&) const = default;
};

// The source of a parse, by the parser's lines and columns.
class MarkdownSource {
 public:
  explicit MarkdownSource(std::string_view source);

  // The bytes [begin, end) of the source the piece's node spans; empty for
  // a node placed nowhere.
  std::pair<uint64_t, uint64_t> range(const TextOrigin& origin) const;
  std::string_view bytes() const { return source_; }

 private:
  uint64_t line_start(int line) const;

  std::string_view source_;
  std::vector<uint64_t> line_starts_;
};

// Where each byte of `literal` stands in `source` (a node's source): the
// literal's characters found in order, each at most kAlignReach bytes after
// the one before; a character not found stands where the search began.
inline constexpr uint64_t kAlignReach = 64;
std::vector<uint64_t> align_literal(std::string_view literal, std::string_view source);

// The hits of the Text view in the Markdown source `source`: `detail_text`
// must be the text the Markdown reader makes of `source`, or the start of
// it (a detail text is cut when very long). Nothing when it is not, as when
// the file changed since it was indexed; hits whose bytes came from no
// node (none do in a text the reader made) are left out.
std::optional<std::vector<SourceHit>> text_view_hits_in_source(std::string_view source,
                                                               std::string_view detail_text,
                                                               std::span<const extractor::HitSpan> hits);

// The parts of `text` (a block's or a cell's, whose pieces come from
// `origins`) that show the source hits `hits` (ascending, not
// overlapping), each with its hit's number, ascending and not overlapping.
std::vector<NumberedRange> hits_in_text(std::string_view text, std::span<const TextOrigin> origins,
                                        const MarkdownSource& source, std::span<const SourceHit> hits);

}  // namespace nimbat::docview
