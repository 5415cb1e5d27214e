/*
 * Scans the tokens of a text once, groups them into candidate fragments of bounded byte length and
 * returns the one whose query terms weigh most. create() turns a query into a map from term text
 * to weight, and a Walk looks up each lower-cased token in that map while it grows the current
 * candidate. retain() moves a finished candidate into the best slot when it wins, so no more than
 * two candidates are held at a time. Pieces go in by text order and finish() comes last, since it
 * judges the final candidate before cutting out the fragment.
 */
#include "engine/snippet/snippet_generator.h"

#include <set>

#include "engine/common/text_forms.h"
#include "engine/common/utf8.h"
#include "engine/tokenizer/unicode_chars.h"

namespace quillon {
namespace {

// Full Unicode lower-casing, character by character, into `out`.
void lower_case(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, i, &cp);
    // A byte that does not decode is copied unchanged, and stepping by one byte keeps the loop
    // moving.
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    append_lower_case_char(static_cast<int32_t>(cp), out);
    i += len;
  }
}

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, begin, &cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    const size_t len = decode_utf8(text, start, &cp);
    // The decoded character must end exactly at `end`. For a space followed by a stray
    // continuation byte, the step back lands on the space, but its length 1 does not reach `end`,
    // so trimming stops there.
    if (len == 0 || start + len != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

Result<SnippetGenerator> SnippetGenerator::create(const Searcher& searcher, const Query& query, Field field) {
  std::set<Term> terms;
  query.query_terms([&](const Term& term, bool) {
    if (term.field() == field) terms.insert(term);
  });
  std::map<std::string, float> weights;
  for (const Term& term : terms) {
    const std::optional<std::string_view> text = term.as_str();
    if (term.value_type() != Type::kStr || !text) continue;
    QUILLON_TRY_ASSIGN(const uint64_t doc_freq, searcher.doc_freq(term));
    if (doc_freq == 0) continue;
    // A term found in 1 document weighs 1/2, one found in 3 documents 1/4.
    weights[std::string(*text)] = 1.0f / (static_cast<float>(doc_freq) + 1.0f);
  }
  const FieldEntry& entry = searcher.schema().get_field_entry(field);
  const FieldType& type = entry.field_type();
  if (type.code() != FieldType::Code::kStr && type.code() != FieldType::Code::kJsonObject) {
    return QuillonError::schema_error(quote_text(entry.name()) + " is not a text field.");
  }
  const TextFieldIndexing* indexing = type.text_indexing();
  if (indexing == nullptr) {
    return QuillonError::invalid_argument("No indexing options set for field " + entry.debug_string());
  }
  std::optional<TextAnalyzer> analyzer = searcher.index().tokenizers().get(indexing->tokenizer.as_str());
  if (!analyzer) return QuillonError::invalid_argument("No Tokenizer found for field " + entry.debug_string());
  return SnippetGenerator(std::move(weights), std::move(*analyzer), field);
}

Snippet SnippetGenerator::snippet(std::string_view text) const {
  Walk walk(*this);
  walk.feed(text, 0);
  return std::move(walk).finish(text);
}

SnippetGenerator::Walk::Walk(const SnippetGenerator& generator)
    : generator_(generator), analyzer_(generator.analyzer_.clone()) {}

void SnippetGenerator::Walk::retain() {
  // A candidate without a matching token is dropped here, so best_score_ stays empty until some
  // term has matched.
  if (!(current_.score > 0.0f)) return;
  // The highest score wins; among equal ones the smaller span.
  const bool better = !best_score_ || current_.score > best_.score ||
                      (!(current_.score < best_.score) &&
                       !(std::pair(current_.start, current_.stop) > std::pair(best_.start, best_.stop)));
  if (better) {
    best_ = std::move(current_);
    best_score_ = best_.score;
  }
}

void SnippetGenerator::Walk::feed(std::string_view piece, size_t offset) {
  std::unique_ptr<TokenStream> stream = analyzer_.token_stream(piece);
  const size_t max_num_chars = generator_.max_num_chars_;
  while (const Token* token = stream->next()) {
    const size_t from = offset + static_cast<size_t>(token->offset_from);
    const size_t to = offset + static_cast<size_t>(token->offset_to);
    const size_t lo = std::min(current_.start, from);
    // A new walk starts with the span 0..0, so the first candidate reaches back to byte 0 and
    // includes whatever precedes the first token.
    const size_t hi = std::max(current_.stop, to);
    // The limit is inclusive. With a limit of 10, "rust" at 0..4 followed by a token at 5..15
    // would span 15 bytes, so the first candidate is closed and the next one starts at 5 with
    // score 0.
    if (hi - lo > max_num_chars) {
      retain();
      current_ = Candidate{from, std::max(from, to), 0.0f, {}};
    } else {
      current_.start = lo;
      current_.stop = hi;
    }
    lower_case(token->text, lowered_);
    const auto found = generator_.term_weights_.find(lowered_);
    if (found != generator_.term_weights_.end()) {
      current_.score += found->second;
      current_.highlights.emplace_back(from, to);
    }
  }
}

Snippet SnippetGenerator::Walk::finish(std::string_view text) && {
  retain();
  // No candidate scored above 0, so the snippet is empty, prefix and postfix included.
  if (!best_score_) return Snippet{};
  Snippet snippet;
  snippet.fragment = std::string(text.substr(best_.start, best_.stop - best_.start));
  // Highlights were recorded as offsets into the whole text; subtracting the start of the fragment
  // makes them relative to it.
  for (const auto& [from, to] : best_.highlights) snippet.highlighted.emplace_back(from - best_.start, to - best_.start);
  snippet.highlight_prefix = "<b>";
  snippet.highlight_postfix = "</b>";
  return snippet;
}

Snippet SnippetGenerator::snippet_from_doc(const CompactDoc& doc) const {
  std::string text;
  for (const auto& [field, value] : doc.field_values()) {
    if (field != field_) continue;
    const ValueView view = decode_compact_value(value);
    if (const std::optional<std::string_view> str = view.as_str()) {
      // The space goes before each value, the first one too; the trim below removes that leading
      // one.
      text += ' ';
      text += *str;
    }
  }
  return snippet(trim_white_space(text));
}

}  // namespace quillon
