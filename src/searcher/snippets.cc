#include "src/searcher/snippets.h"

#include <algorithm>
#include <array>

#include "engine/document/value_view.h"
#include "src/extractor/keywords.h"
#include "src/extractor/lower_case.h"
#include "src/indexer/schema.h"
#include "src/searcher/search.h"

namespace nimbat::searcher {

namespace {

constexpr size_t kWindowLead = 40;
constexpr std::string_view kEllipsis = "…";

// ASCII characters the word segmenter keeps inside its blocks: letters,
// digits and # % & + - . _ . Every other ASCII character is a word of its
// own, except that CR LF is one word.
constexpr auto kSegmenterBlockAscii = [] {
  std::array<bool, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("#%&+-._")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Whether the segmenter ends a word after byte `text[at]` whatever follows.
bool separator_at(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  return c < 0x80 && !kSegmenterBlockAscii[c] && c != '\r';
}

bool is_char_boundary(std::string_view text, size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

std::optional<SnippetSource> make_snippet_source(const quillon::Searcher& searcher, std::string_view query,
                                                 bool name_only) {
  const quillon::QueryParser parser = query_parser_for(searcher.index(), name_only);
  auto parsed = parser.parse_query(query);
  if (!parsed.ok()) return std::nullopt;
  const auto content = searcher.schema().get_field(indexer::kFieldContent);
  if (!content.ok()) return std::nullopt;
  auto generator = quillon::SnippetGenerator::create(searcher, **parsed, *content);
  if (!generator.ok()) return std::nullopt;
  generator->set_max_num_chars(kSnippetBytes);
  // create() has checked that the field is indexed text.
  const std::string_view tokenizer = searcher.schema().get_field_entry(*content).field_type().text_indexing()->tokenizer.as_str();
  return SnippetSource{std::move(generator).value(), tokenizer == "jieba" || tokenizer == "jieba_nohmm"};
}

quillon::Snippet best_fragment(const SnippetSource& source, std::string_view text) {
  const quillon::SnippetGenerator& generator = source.generator;
  if (generator.term_weights().empty()) return {};
  // A word counts when its characters, each lower-cased on its own, spell a
  // term; so it lies within an occurrence of the term in the text lower-
  // cased the same way.
  const extractor::LowerCasedText lowered(text, /*word_context=*/false);
  std::optional<size_t> last_end;
  for (const auto& [term, weight] : generator.term_weights()) {
    const size_t at = lowered.text().rfind(term);
    if (at == std::string::npos) continue;
    const size_t end = lowered.original_end_offset(at + term.size());
    last_end = std::max(last_end.value_or(0), end);
  }
  if (!last_end) return {};
  if (!source.cuts_at_separators) return generator.snippet(text);
  // Words after the last occurrence only lengthen the fragment holding it,
  // by less than one fragment; the first word ending beyond that starts a
  // fragment without terms. Cut after a separator, where the segmenter cuts
  // the start of the text exactly as it cuts the whole.
  size_t cut = *last_end + generator.max_num_chars() + 1;
  while (cut < text.size() && !separator_at(text, cut - 1)) ++cut;
  return generator.snippet(text.substr(0, std::min(cut, text.size())));
}

std::string window_snippet(std::string_view content, std::string_view query) {
  size_t position = 0;
  const std::string keyword = extractor::next_keyword(query, position).value_or("");
  const std::optional<size_t> found = extractor::find_lower_cased(content, keyword);
  size_t start = 0;
  if (found && *found > kWindowLead) {
    start = std::min(*found - kWindowLead, content.size());
    while (!is_char_boundary(content, start)) --start;
  }
  size_t end = std::min(start + kSnippetBytes, content.size());
  while (!is_char_boundary(content, end)) ++end;
  std::string out;
  if (start > 0) out += kEllipsis;
  out += content.substr(start, end - start);
  if (end < content.size()) out += kEllipsis;
  return out;
}

std::string first_text_value(const quillon::CompactDoc& doc, quillon::Field field) {
  for (const auto& [f, value] : doc.field_values()) {
    if (f != field) continue;
    auto view = quillon::try_decode_compact_value(value);
    if (!view.ok()) return {};
    const std::optional<std::string_view> text = view->as_str();
    return text ? std::string(*text) : std::string();
  }
  return {};
}

std::string hit_snippet(const quillon::CompactDoc& doc, quillon::Field content, uint64_t file_size,
                        const SnippetSource* source, std::string_view query) {
  if (file_size == 0 || file_size > kMaxSnippetFileSize) return {};
  const std::string text = first_text_value(doc, content);
  if (text.empty()) return {};
  if (source != nullptr) {
    // The generator's text: every text value of the field, each after a
    // space, trimmed.
    std::string joined;
    size_t values = 0;
    for (const auto& [f, value] : doc.field_values()) {
      if (f != source->generator.field()) continue;
      auto view = quillon::try_decode_compact_value(value);
      if (!view.ok()) continue;
      if (const std::optional<std::string_view> str = view->as_str()) {
        if (values++ > 0) joined += ' ';
        joined += *str;
      }
    }
    const std::string_view whole = values == 1 ? std::string_view(text) : std::string_view(joined);
    quillon::Snippet fragment = best_fragment(*source, extractor::trim_white_space(whole));
    if (!fragment.highlighted.empty()) return std::move(fragment.fragment);
  }
  return window_snippet(text, query);
}

}  // namespace nimbat::searcher
