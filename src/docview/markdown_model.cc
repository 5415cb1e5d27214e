/*
 * Turns Markdown text into the flat list of blocks the preview shows. parse_markdown builds the
 * cmark tree and rewrites its paragraphs for description lists; render_markdown_blocks then walks
 * it, going down through quotes and lists and appending blocks in reading order. Inline content is
 * gathered by collect_markdown_inlines, which adds text through push_span so that a block's text
 * and its styled spans grow together. Alongside the text go origins, which tie byte ranges of it
 * to the source positions of their nodes, and code that trims or wraps text must move them along.
 * The nodes belong to the CmarkDocument, which has to live until the walk is done.
 */
#include "src/docview/markdown_model.h"

#include <cmark-gfm-core-extensions.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "engine/common/utf8.h"
#include "src/extractor/keywords.h"
#include "src/main/ui_state.h"

namespace nimbat::docview {

namespace {

// The view points into the node, so it is good only until the node is freed or its literal
// replaced. A node without a literal gives an empty view.
std::string_view literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal ? std::string_view(literal) : std::string_view();
}

// The parser's extension node kinds are registered at run time; they are
// told apart by their names.
bool has_type_name(cmark_node* node, const char* name) {
  const char* type = cmark_node_get_type_string(node);
  return type && std::strcmp(type, name) == 0;
}

// The first word of a fence's info string, words split at Unicode white
// space.
std::optional<std::string> first_word(std::string_view info) {
  const std::string_view trimmed = extractor::trim_white_space(info);
  size_t at = 0;
  while (at < trimmed.size()) {
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(trimmed, at, &cp);
    // A byte that does not decode is stepped over and stays part of the word.
    if (n == 0) {
      ++at;
      continue;
    }
    if (extractor::is_white_space(cp)) break;
    at += n;
  }
  // The text was trimmed first, so this means the info string was empty or blank. "cpp linenos"
  // gives "cpp".
  if (at == 0) return std::nullopt;
  return std::string(trimmed.substr(0, at));
}

// The placeholder of an image, and where its alternative text starts in it.
std::pair<std::string, size_t> image_placeholder(std::string_view alt) {
  if (alt.empty()) return {ui_is_english() ? "🖼 [image]" : "🖼 [图片]", 0};
  const std::string_view before = ui_is_english() ? "🖼 [image: " : "🖼 [图片: ";
  // The second value is a byte count, the emoji's bytes included, because origins are byte ranges.
  // Without alternative text there is no origin to place, so 0 does there.
  return {std::string(before) + std::string(alt) + "]", before.size()};
}

TextOrigin origin_of(cmark_node* node, uint64_t text_begin, uint64_t length) {
  return zhextractor::markdown_piece(node, text_begin, length);
}

// The origins of the part [from, from + length) of a text, moved to start at
// `to` in another text.
void move_origins(const std::vector<TextOrigin>& origins, uint64_t from, uint64_t length, uint64_t to,
                  std::vector<TextOrigin>& out) {
  // Only the place in the text is cut and moved; the lines and columns still span the whole node,
  // and the later alignment finds the remaining characters in it. An origin [0, 5) with from 2,
  // length 3 and to 10 becomes [10, 13).
  for (TextOrigin o : origins) {
    const uint64_t begin = std::max(o.text_begin, from);
    const uint64_t end = std::min(o.text_begin + o.length, from + length);
    if (begin >= end) continue;
    o.text_begin = to + (begin - from);
    o.length = end - begin;
    out.push_back(o);
  }
}

// The trimmed text of `text`, its origins moved along with it.
std::string trimmed_with_origins(const std::string& text, const std::vector<TextOrigin>& origins,
                                 std::vector<TextOrigin>* out) {
  const std::string_view trimmed = extractor::trim_white_space(text);
  // The trimmed view lies inside `text`, so the pointer difference is the number of leading bytes
  // removed. For " ab " it is 1, and an origin [0, 4) becomes [0, 2).
  if (out) move_origins(origins, static_cast<uint64_t>(trimmed.data() - text.data()), trimmed.size(), 0, *out);
  return std::string(trimmed);
}

std::string list_marker(cmark_node* list, unsigned index, unsigned depth) {
  if (cmark_node_get_list_type(list) == CMARK_ORDERED_LIST) {
    int start = cmark_node_get_list_start(list);
    // A list that starts at 0 is counted from 1. The sum is made in 64 bits, so a large start
    // cannot overflow an int: start 3 and index 2 give "5.".
    if (start == 0) start = 1;
    return fmt::format("{}.", static_cast<int64_t>(start) + index);
  }
  return depth == 0 ? "•" : "◦";
}

// The item's first paragraph carries the marker and its later ones an empty marker, so they read
// as a continuation. Paragraphs directly in an item become list items even inside a quote;
// in_quote matters for what is nested further down. A nested list goes one level deeper, while
// other children keep the depth.
void render_list(cmark_node* list, unsigned depth, bool in_quote, std::vector<MarkdownBlock>& blocks) {
  unsigned index = 0;
  for (cmark_node* item = cmark_node_first_child(list); item; item = cmark_node_next(item), ++index) {
    const std::string marker = list_marker(list, index, depth);
    bool marker_used = false;
    for (cmark_node* child = cmark_node_first_child(item); child; child = cmark_node_next(child)) {
      const cmark_node_type type = cmark_node_get_type(child);
      if (type == CMARK_NODE_LIST) {
        render_markdown_blocks(child, depth + 1, in_quote, blocks);
      } else if (type == CMARK_NODE_PARAGRAPH) {
        MarkdownBlock block;
        collect_markdown_inlines(child, SpanStyle{}, block.spans, block.text, &block.origins);
        block.kind = block::ListItem{marker_used ? std::string() : marker, depth};
        marker_used = true;
        blocks.push_back(std::move(block));
      } else {
        render_markdown_blocks(child, depth, in_quote, blocks);
      }
    }
  }
}

void render_table(cmark_node* table, std::vector<MarkdownBlock>& blocks) {
  block::Table out;
  std::vector<std::vector<TextOrigin>> header_origins;
  std::vector<std::vector<TextOrigin>> row_origins;
  for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
    std::vector<std::string> cells;
    std::vector<std::vector<TextOrigin>> origins;
    cmark_node* cursor = cmark_node_first_child(row);
    std::vector<TextOrigin> cell_origins;
    // table_cell_text moves the cursor on and returns nothing at the end of the row. An empty cell
    // is an empty string and does not end the loop.
    while (auto cell = table_cell_text(cursor, &cell_origins)) {
      cells.push_back(std::move(*cell));
      origins.push_back(std::move(cell_origins));
      // table_cell_text appends to this vector, and a moved-from vector has no promised content,
      // so it is emptied before the next cell.
      cell_origins.clear();
    }
    // The first row that has cells becomes the header.
    if (out.header.empty()) {
      out.header = std::move(cells);
      header_origins = std::move(origins);
    } else {
      out.rows.push_back(std::move(cells));
      for (auto& o : origins) row_origins.push_back(std::move(o));
    }
  }
  // Text and spans stay empty for a table; block_copy_text depends on that to reach the cells. The
  // cells' origins form one flat list, the header's first and then row by row, so a cell is found
  // by its number in reading order.
  MarkdownBlock block{{}, {}, std::move(out), {}, std::move(header_origins)};
  for (auto& o : row_origins) block.cell_origins.push_back(std::move(o));
  blocks.push_back(std::move(block));
}

// ---- description lists ----

// The length of a definition marker (":" and the blanks after it) at the
// start of `text`, or 0.
size_t definition_marker(std::string_view text) {
  // At least one blank must follow the colon: ":  x" gives 3, while ":x" and a lone ":" give 0.
  if (text.size() < 2 || text[0] != ':' || (text[1] != ' ' && text[1] != '\t')) return 0;
  size_t n = 1;
  while (n < text.size() && (text[n] == ' ' || text[n] == '\t')) ++n;
  return n;
}

bool starts_definition(cmark_node* node) {
  return node && cmark_node_get_type(node) == CMARK_NODE_TEXT && definition_marker(literal_of(node)) > 0;
}

void strip_definition_marker(cmark_node* text) {
  // The rest is copied first, because the view points into the literal about to be replaced. The
  // node keeps its source position, marker included, and alignment later skips the marker when it
  // looks for the remaining characters.
  const std::string rest(literal_of(text).substr(definition_marker(literal_of(text))));
  cmark_node_set_literal(text, rest.c_str());
}

bool is_break(cmark_node* node) {
  const cmark_node_type type = cmark_node_get_type(node);
  return type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK;
}

// Splits `paragraph` before every line that starts with ": ": the lines
// before stay (the term), each definition becomes a paragraph of its own
// after it, its marker removed. A paragraph that itself starts with ": "
// right after another paragraph is a definition of that paragraph's term.
void split_description_paragraph(cmark_node* paragraph) {
  // "Term" followed by the lines ": one" and ": two" ends as three sibling paragraphs: "Term",
  // "one" and "two".
  cmark_node* first = cmark_node_first_child(paragraph);
  if (starts_definition(first)) {
    cmark_node* previous = cmark_node_previous(paragraph);
    // The paragraph before may itself be a definition split off a moment ago, as paragraphs are
    // handled in document order; so several definitions set apart by blank lines each lose their
    // marker.
    if (previous && cmark_node_get_type(previous) == CMARK_NODE_PARAGRAPH) strip_definition_marker(first);
  }
  cmark_node* current = paragraph;
  cmark_node* child = first;
  while (child) {
    // Taken before the child is freed or moved, as either would lose the way to its next sibling.
    cmark_node* next = cmark_node_next(child);
    // A break with nothing before it does not split, which would leave an empty term.
    if (is_break(child) && starts_definition(next) && cmark_node_previous(child)) {
      cmark_node* definition = cmark_node_new(CMARK_NODE_PARAGRAPH);
      // Inserted after the latest definition, not after the term, or the definitions would come
      // out in reverse.
      cmark_node_insert_after(current, definition);
      current = definition;
      cmark_node_free(child);  // unlinks the line break
      strip_definition_marker(next);
    } else if (current != paragraph) {
      // Once a definition is open, what follows goes into it, inline markup included, up to the
      // next split. The text whose marker was just removed is moved here on the next turn.
      cmark_node_unlink(child);
      cmark_node_append_child(current, child);
    }
    child = next;
  }
}

void add_description_lists(cmark_node* document) {
  // Paragraphs are gathered first and split afterwards, since the iterator must not have the tree
  // changed under it. Those made by splitting are therefore not visited again.
  std::vector<cmark_node*> paragraphs;
  cmark_iter* iter = cmark_iter_new(document);
  cmark_event_type event;
  while ((event = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH) paragraphs.push_back(node);
  }
  cmark_iter_free(iter);
  for (cmark_node* paragraph : paragraphs) split_description_paragraph(paragraph);
}

}  // namespace

CmarkDocument parse_markdown(std::string_view text) {
  // Extensions can be looked up by name only once they are registered, and they must be attached
  // before the parser is fed. One that is not found is skipped.
  cmark_gfm_core_extensions_ensure_registered();
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES;
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"strikethrough", "table", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, extension);
    }
  }
  cmark_parser_feed(parser, text.data(), text.size());
  // The finished tree belongs to the caller, here to CmarkDocument, so it outlives the parser
  // freed next.
  CmarkDocument document(cmark_parser_finish(parser));
  cmark_parser_free(parser);
  // Adjacent text pieces (the autolink extension cuts text at ':' and 'w')
  // as one, so that a definition's marker is seen whole.
  cmark_consolidate_text_nodes(document.get());
  add_description_lists(document.get());
  return document;
}

std::vector<MarkdownBlock> markdown_blocks(std::string_view text) {
  CmarkDocument document = parse_markdown(text);
  std::vector<MarkdownBlock> blocks;
  // Starts at the document's children, because render_markdown_blocks returns at once for the
  // document node itself.
  for (cmark_node* child = cmark_node_first_child(document.get()); child; child = cmark_node_next(child)) {
    render_markdown_blocks(child, 0, false, blocks);
  }
  return blocks;
}

void render_markdown_blocks(cmark_node* node, unsigned depth, bool in_quote, std::vector<MarkdownBlock>& blocks) {
  // The limit is tested on entry to a node: once the list is full, further nodes add nothing and
  // the preview ends there.
  if (blocks.size() > kMaxMarkdownBlocks - 1) return;
  const cmark_node_type type = cmark_node_get_type(node);
  switch (type) {
    case CMARK_NODE_DOCUMENT:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_CUSTOM_BLOCK:
      return;
    case CMARK_NODE_BLOCK_QUOTE:
      for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        // The flag travels down with the recursion and turns the paragraphs below into quote
        // blocks; nested quotes give the same kind, with no level of their own.
        render_markdown_blocks(child, depth, true, blocks);
      }
      return;
    case CMARK_NODE_LIST:
      render_list(node, depth, in_quote, blocks);
      return;
    case CMARK_NODE_CODE_BLOCK: {
      std::string code(literal_of(node));
      while (!code.empty() && code.back() == '\n') code.pop_back();
      const char* info = cmark_node_get_fence_info(node);
      MarkdownBlock block;
      // Made after the final line ends were removed, so that the origin covers just the code
      // shown.
      TextOrigin origin = origin_of(node, 0, code.size());
      int fence_length = 0;
      int fence_offset = 0;
      char fence_char = 0;
      if (cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) && origin.start_line > 0) {
        // The code starts on the line after the fence (whose info string
        // must not be taken for it).
        ++origin.start_line;
        origin.start_column = 1;
      }
      if (!code.empty()) block.origins.push_back(origin);
      // The span takes a copy, so this has to come before the code is moved into the block's text.
      block.spans.push_back(MarkdownSpan{code, SpanStyle{.code = true}});
      block.text = std::move(code);
      block.kind = block::CodeBlock{first_word(info ? info : "")};
      blocks.push_back(std::move(block));
      return;
    }
    case CMARK_NODE_PARAGRAPH: {
      MarkdownBlock block;
      collect_markdown_inlines(node, SpanStyle{}, block.spans, block.text, &block.origins);
      if (in_quote) {
        block.kind = block::Quote{};
      } else {
        block.kind = block::Paragraph{};
      }
      blocks.push_back(std::move(block));
      return;
    }
    case CMARK_NODE_HEADING: {
      MarkdownBlock block;
      collect_markdown_inlines(node, SpanStyle{}, block.spans, block.text, &block.origins);
      // Kept within 1 to 6 before it is narrowed to eight bits.
      const int level = std::clamp(cmark_node_get_heading_level(node), 1, 6);
      block.kind = block::Heading{static_cast<uint8_t>(level)};
      blocks.push_back(std::move(block));
      return;
    }
    case CMARK_NODE_THEMATIC_BREAK:
      blocks.push_back(MarkdownBlock{{}, {}, block::Rule{}, {}, {}});
      return;
    default:
      break;
  }
  if (has_type_name(node, "table")) {
    render_table(node, blocks);
    return;
  }
  // Kinds not handled above, such as footnote definitions, are left out themselves and their
  // children shown in their place.
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    render_markdown_blocks(child, depth, in_quote, blocks);
  }
}

void collect_markdown_inlines(cmark_node* node, SpanStyle style, std::vector<MarkdownSpan>& spans, std::string& text,
                              std::vector<TextOrigin>* origins) {
  // A literal of the source, and where it comes from.
  auto push_literal = [&](cmark_node* child, SpanStyle literal_style) {
    const std::string_view literal = literal_of(child);
    // Recorded before the text is added, while text.size() is still the place where the literal
    // will land: after "ab", the literal "cd" gets text_begin 2 and length 2.
    if (origins && !literal.empty()) origins->push_back(origin_of(child, text.size(), literal.size()));
    push_span(spans, text, literal, literal_style);
  };
  for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
    switch (cmark_node_get_type(child)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_CUSTOM_INLINE:
        push_literal(child, style);
        continue;
      case CMARK_NODE_SOFTBREAK:
        // The space has no origin, so a hit that runs over a line break is marked in parts on both
        // sides, under one number.
        push_span(spans, text, " ", style);
        continue;
      case CMARK_NODE_LINEBREAK:
        push_span(spans, text, "\n", style);
        continue;
      case CMARK_NODE_CODE: {
        // Styles are passed by value: a flag set here holds for this node and what lies inside it,
        // not for its siblings.
        SpanStyle code = style;
        code.code = true;
        push_literal(child, code);
        continue;
      }
      case CMARK_NODE_EMPH: {
        SpanStyle inner = style;
        inner.emph = true;
        collect_markdown_inlines(child, inner, spans, text, origins);
        continue;
      }
      case CMARK_NODE_STRONG: {
        SpanStyle inner = style;
        inner.strong = true;
        collect_markdown_inlines(child, inner, spans, text, origins);
        continue;
      }
      case CMARK_NODE_LINK: {
        SpanStyle inner = style;
        inner.link = true;
        collect_markdown_inlines(child, inner, spans, text, origins);
        continue;
      }
      case CMARK_NODE_IMAGE: {
        std::vector<MarkdownSpan> alt_spans;
        std::string alt;
        std::vector<TextOrigin> alt_origins;
        // The alternative text is gathered apart and without styles, since it must be trimmed and
        // wrapped first; its spans are not used. Origins are gathered only if the caller wants
        // them.
        collect_markdown_inlines(child, SpanStyle{}, alt_spans, alt, origins ? &alt_origins : nullptr);
        std::vector<TextOrigin> trimmed_origins;
        const std::string trimmed = trimmed_with_origins(alt, alt_origins, origins ? &trimmed_origins : nullptr);
        const auto [placeholder, alt_at] = image_placeholder(trimmed);
        // This comes before push_span, as text.size() must still be the placeholder's start. With
        // 10 bytes of text and the alternative text at 13 in the placeholder, its origins start at
        // 23. The placeholder's own words get none and so stay unmarked.
        if (origins) move_origins(trimmed_origins, 0, trimmed.size(), text.size() + alt_at, *origins);
        push_span(spans, text, placeholder, style);
        continue;
      }
      default:
        break;
    }
    if (has_type_name(child, "strikethrough")) {
      SpanStyle inner = style;
      inner.strikethrough = true;
      collect_markdown_inlines(child, inner, spans, text, origins);
    } else {
      collect_markdown_inlines(child, style, spans, text, origins);
    }
  }
}

// Keeps two rules: the text is the spans' texts joined, and neighbouring spans differ in style.
// "a", a soft break and "b" in one style give the single span "a b"; a change of style opens a new
// span. An empty piece is dropped, so no empty span arises.
void push_span(std::vector<MarkdownSpan>& spans, std::string& text, std::string_view piece, SpanStyle style) {
  if (piece.empty()) return;
  text.append(piece);
  if (!spans.empty() && spans.back().style == style) {
    spans.back().text.append(piece);
  } else {
    spans.push_back(MarkdownSpan{std::string(piece), style});
  }
}

std::optional<std::string> table_cell_text(cmark_node*& cursor, std::vector<TextOrigin>* origins) {
  if (!cursor) return std::nullopt;
  cmark_node* cell = cursor;
  // Moved on before the cell is read, so a caller's loop reaches the end of the row whatever the
  // cell holds.
  cursor = cmark_node_next(cursor);
  std::vector<MarkdownSpan> spans;
  std::string text;
  std::vector<TextOrigin> text_origins;
  collect_markdown_inlines(cell, SpanStyle{}, spans, text, origins ? &text_origins : nullptr);
  // Cells are plain text: the spans and their styles are dropped, and the origins are appended to
  // the caller's list, shifted by the trimmed blanks.
  return trimmed_with_origins(text, text_origins, origins);
}

}  // namespace nimbat::docview

namespace nimbat::app {

std::string block_copy_text(const docview::MarkdownBlock& block) {
  // A rule, an empty table or a block without text gives an empty string. For a table the lines
  // are joined without a final line end: the header "Name | Note" and then, for instance, "one |
  // two".
  if (!block.text.empty()) return block.text;
  const auto* table = std::get_if<docview::block::Table>(&block.kind);
  if (!table) return {};
  auto join = [](const std::vector<std::string>& cells) { return fmt::format("{}", fmt::join(cells, " | ")); };
  std::string out = join(table->header);
  for (const auto& row : table->rows) {
    out += '\n';
    out += join(row);
  }
  return out;
}

}  // namespace nimbat::app
