// The Markdown reader: the text nodes of the CommonMark tree, one block
// each, with emphasis glued to the text around it.
//
// The parser's inline pass is superlinear in the length of one paragraph on
// some inputs (1 MB of "a **b** [l](http://x) " on one line takes seconds to
// minutes), and even linear parsing of dense markup runs at about 1 MB/s.
// Its tree takes some 170-220 bytes a node, and dense markup makes nearly a
// node a byte: 4 MB of list items ("- a"), of quotes and lists nested
// thousands deep, or of emphasis took 520-730 MB and, on a loaded machine,
// half a minute or more. So a document above kMaxMarkdownParseBytes, with
// a stretch of text lines longer than kMaxMarkdownStretchBytes that could
// form one paragraph, or whose markup could make more than
// kMaxMarkdownNodes nodes, is taken as plain text, its markup kept, which
// costs one pass; every other document is parsed as before.
#include <cmark-gfm.h>

#include <memory>
#include <string_view>

#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "src/main/logging.h"
#include "src/zhextractor/file_read.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {

namespace {

bool is_emphasis(cmark_node* node) {
  const cmark_node_type type = cmark_node_get_type(node);
  return type == CMARK_NODE_EMPH || type == CMARK_NODE_STRONG;
}

bool is_text(cmark_node* node) { return node && cmark_node_get_type(node) == CMARK_NODE_TEXT; }

// Whether a line (without its line feed) starts a block of its own, so that
// a paragraph before it ends there: a blank line, a heading, a quote, a list
// item or a fence. Close enough to bound paragraph lengths from above.
bool starts_block(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 4 && line[i] == ' ') ++i;
  if (i == line.size() || line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
  const char c = line[i];
  if (c == '#' || c == '>' || c == '`' || c == '~') return true;
  if ((c == '-' || c == '*' || c == '+') && i + 1 < line.size() && line[i + 1] == ' ') return true;
  size_t digits = i;
  while (digits < line.size() && digits - i < 9 && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > i && digits < line.size() && (line[digits] == '.' || line[digits] == ')');
}

// The nodes that the containers opened at the start of `line` may make: a
// block quote one, a list item two (a new list and its item).
size_t container_nodes(std::string_view line) {
  size_t nodes = 0;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return nodes;
    if (line[i] == '>') {
      ++nodes;
      ++i;
      continue;
    }
    size_t end = i;
    if (line[i] == '-' || line[i] == '*' || line[i] == '+') {
      end = i + 1;
    } else {
      while (end < line.size() && end - i < 9 && line[end] >= '0' && line[end] <= '9') ++end;
      if (end == i || end == line.size() || (line[end] != '.' && line[end] != ')')) return nodes;
      ++end;
    }
    if (end < line.size() && line[end] != ' ' && line[end] != '\t') return nodes;
    nodes += 2;
    i = end;
  }
}

// Characters where the inline pass may start a node of its own (emphasis,
// links, images, code, entities, escapes, autolinks and inline HTML), each
// with the text after it.
bool is_inline_special(char c) { return std::string_view("*_[]!`<&\\").find(c) != std::string_view::npos; }

}  // namespace

size_t markdown_node_bound(std::string_view text) {
  size_t nodes = 1;  // the document
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // A leaf block, its text and the line's break; a blank line makes none.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) nodes += 3 + container_nodes(line);
    for (const char c : line) nodes += is_inline_special(c) ? 2 : 0;
    start = end + 1;
  }
  return nodes;
}

namespace {

// Whether `text` is too much for the parser in linear time and bounded
// memory (see above).
bool too_much_to_parse(std::string_view text) {
  if (text.size() > kMaxMarkdownParseBytes) return true;
  size_t stretch = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    stretch = starts_block(line) ? line.size() : stretch + line.size() + 1;
    if (stretch > kMaxMarkdownStretchBytes) return true;
    start = end + 1;
  }
  return markdown_node_bound(text) > kMaxMarkdownNodes;
}

// The text of a document that is parsed: each run of literal text, with
// the emphasis inside it glued to the text around it, followed by a blank
// line. With `pieces`, where each literal comes from.
Extracted<std::string> parsed_markdown_text(std::string_view bytes, std::vector<MarkdownPiece>* pieces) {
  // Plain CommonMark: no extension is attached, smart punctuation is off.
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
      cmark_parse_document(bytes.data(), bytes.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  if (!document) return markdown_error("the Markdown parser failed");
  // The parser splits literal text at characters that might have opened
  // inline markup ("!", "[", "\\" escapes, entities); merged again, each run of
  // literal text is one node, as the block rule below expects.
  cmark_consolidate_text_nodes(document.get());

  std::string out;
  std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(document.get()), cmark_iter_free);
  cmark_event_type event;
  while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (cmark_node_get_type(node) != CMARK_NODE_TEXT) continue;
    const char* literal = cmark_node_get_literal(node);
    const std::string_view text = literal ? literal : "";
    cmark_node* parent = cmark_node_parent(node);
    if (parent && is_emphasis(parent)) {
      if (is_text(cmark_node_previous(parent)) && out.ends_with("\n\n")) out.resize(out.size() - 2);
      if (pieces) pieces->push_back(markdown_piece(node, out.size(), text.size()));
      out += text;
      if (!is_text(cmark_node_next(parent))) out += "\n\n";
    } else {
      if (pieces) pieces->push_back(markdown_piece(node, out.size(), text.size()));
      out += text;
      out += "\n\n";
    }
    if (out.size() > kMaxTextBytes) return text_too_large_error();
  }
  return out;
}

}  // namespace

MarkdownPiece markdown_piece(cmark_node* node, uint64_t text_begin, uint64_t length) {
  return MarkdownPiece{text_begin,
                       length,
                       cmark_node_get_start_line(node),
                       cmark_node_get_start_column(node),
                       cmark_node_get_end_line(node),
                       cmark_node_get_end_column(node)};
}

Extracted<std::string> extract_markdown(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes.ok()) {
    if (bytes.error().too_large) return too_large_error(kMaxFileBytes);
    return markdown_error(bytes.error().io.to_string());
  }
  if (!quillon::is_valid_utf8(*bytes)) return markdown_error("stream did not contain valid UTF-8");
  if (too_much_to_parse(*bytes)) {
    logging::info(logging::kTargetZhExtractor, "Markdown 文件过大、段落过长或标记过密，按纯文本提取: {}",
                  quillon::path_plain(path));
    return std::move(*bytes);
  }
  return parsed_markdown_text(*bytes, nullptr);
}

Extracted<MarkdownText> markdown_text_with_pieces(std::string_view bytes) {
  if (!quillon::is_valid_utf8(bytes)) return markdown_error("stream did not contain valid UTF-8");
  MarkdownText out;
  if (too_much_to_parse(bytes)) {
    out.text = std::string(bytes);
    out.verbatim = true;
    return out;
  }
  auto text = parsed_markdown_text(bytes, &out.pieces);
  if (!text.ok()) return std::move(text).error();
  out.text = std::move(*text);
  return out;
}

}  // namespace nimbat::zhextractor
