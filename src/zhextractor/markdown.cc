// The Markdown reader: the text nodes of the CommonMark tree, one block
// each, with emphasis glued to the text around it.
#include <cmark-gfm.h>

#include <memory>

#include "engine/common/utf8.h"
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

ExtractionError markdown_error(std::optional<std::string> cause) {
  return ExtractionError::bilingual("提取Markdown文本失败", "Failed to extract Markdown text", std::move(cause));
}

}  // namespace

Extracted<std::string> extract_markdown(std::string_view path) {
  auto bytes = read_regular_file(std::filesystem::path(path));
  if (!bytes.ok()) {
    if (bytes.error().too_large) return too_large_error(kMaxFileBytes);
    return markdown_error(bytes.error().io.to_string());
  }
  if (!quillon::is_valid_utf8(*bytes)) return markdown_error("stream did not contain valid UTF-8");

  // Plain CommonMark: no extension is attached, smart punctuation is off.
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(
      cmark_parse_document(bytes->data(), bytes->size(), CMARK_OPT_DEFAULT), cmark_node_free);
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
      out += text;
      if (!is_text(cmark_node_next(parent))) out += "\n\n";
    } else {
      out += text;
      out += "\n\n";
    }
    if (out.size() > kMaxTextBytes) return text_too_large_error();
  }
  return out;
}

}  // namespace nimbat::zhextractor
