// The Markdown block model of the preview: a parsed Markdown document
// flattened into at most about 2,000 styled blocks (headings, paragraphs,
// quotes, list items, code blocks, rules, tables) that the detail pane
// highlights, draws and copies.
//
// Parsing is cmark-gfm's, the parser text extraction uses, with the
// strikethrough, table, autolink and task-list extensions and footnotes.
// Description lists ("Term" then ": definition" lines) have no parser
// extension: `parse_markdown` splits such paragraphs itself into a term
// paragraph and one paragraph per definition, which is all the block model
// makes of them.
//
// Each block (and table cell) keeps where the pieces of its text come from
// in the source, by the parser's lines and columns, so that the preview can
// mark the Text view's hits where it shows them (markdown_marks.h).
//
// Includes cmark-gfm and the Markdown reader's piece type. Pure
// computation; any thread. Texts made here (image
// placeholders) take the UI language of the moment they are made.
#pragma once

#include <cmark-gfm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/zhextractor/zhextractor.h"

namespace nimbat::docview {

struct SpanStyle {
  bool strong = false;
  bool emph = false;
  bool code = false;
  bool strikethrough = false;
  bool link = false;
  bool operator==(const SpanStyle&) const = default;
};

struct MarkdownSpan {
  std::string text;
  SpanStyle style;
  bool operator==(const MarkdownSpan&) const = default;
};

namespace block {
struct Heading {
  uint8_t level = 1;  // 1 to 6
  bool operator==(const Heading&) const = default;
};
struct Paragraph {
  bool operator==(const Paragraph&) const = default;
};
// A paragraph inside a block quote.
struct Quote {
  bool operator==(const Quote&) const = default;
};
struct CodeBlock {
  std::optional<std::string> language;
  bool operator==(const CodeBlock&) const = default;
};
struct ListItem {
  // "•", "◦", "{n}." or empty (a later paragraph of the same item).
  std::string marker;
  unsigned depth = 0;
  bool operator==(const ListItem&) const = default;
};
struct Rule {
  bool operator==(const Rule&) const = default;
};
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Table&) const = default;
};
}  // namespace block

using MarkdownBlockKind = std::variant<block::Heading, block::Paragraph, block::Quote, block::CodeBlock,
                                       block::ListItem, block::Rule, block::Table>;

// Where a piece of a block's text, or of a table cell's, comes from in the
// Markdown source (see zhextractor::MarkdownPiece): what lets the preview
// mark a hit of the Text view where that hit's bytes are shown.
using TextOrigin = zhextractor::MarkdownPiece;

struct MarkdownBlock {
  std::vector<MarkdownSpan> spans;
  // The spans' texts joined (byte offsets agree); empty for rules and tables.
  std::string text;
  MarkdownBlockKind kind;
  // The pieces of `text` taken from the source (literal text, code, inline
  // markup), in order; what the block adds itself (line breaks, image
  // placeholders around their text) has none.
  std::vector<TextOrigin> origins;
  // For a table: the pieces of each cell's text, the header's cells first,
  // then each row's.
  std::vector<std::vector<TextOrigin>> cell_origins;
};

// More blocks than this are not started (a list being built still adds its
// items' paragraphs).
inline constexpr size_t kMaxMarkdownBlocks = 2000;

struct CmarkNodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using CmarkDocument = std::unique_ptr<cmark_node, CmarkNodeFree>;

// Parses `text` with the preview's extensions, description lists split as
// the file comment says.
CmarkDocument parse_markdown(std::string_view text);

// The blocks of a whole document: render_markdown_blocks for each child of
// the document node.
std::vector<MarkdownBlock> markdown_blocks(std::string_view text);

// Appends the blocks of `node` and its descendants.
void render_markdown_blocks(cmark_node* node, unsigned depth, bool in_quote, std::vector<MarkdownBlock>& blocks);
// Appends the inline content of `node`'s children in `style`; with
// `origins`, where each piece of it comes from.
void collect_markdown_inlines(cmark_node* node, SpanStyle style, std::vector<MarkdownSpan>& spans, std::string& text,
                              std::vector<TextOrigin>* origins = nullptr);
// Appends `piece` to `text` and to the spans, merged into the last span
// when the style is the same; an empty piece does nothing.
void push_span(std::vector<MarkdownSpan>& spans, std::string& text, std::string_view piece, SpanStyle style);
// The plain, trimmed text of the cell at `cursor`, which moves to the next
// cell; nothing when `cursor` is null (no more cells). With `origins`, where
// the pieces of that text come from.
std::optional<std::string> table_cell_text(cmark_node*& cursor, std::vector<TextOrigin>* origins = nullptr);

}  // namespace nimbat::docview

namespace nimbat::app {
// What copying a block puts on the clipboard: its text; for a table the
// header and then each row, cells joined by " | ", rows by "\n".
std::string block_copy_text(const docview::MarkdownBlock& block);
}  // namespace nimbat::app
