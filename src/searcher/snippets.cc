#include "src/searcher/snippets.h"

#include <algorithm>
#include <array>
#include <map>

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

// The first value stored for `field` when it is text, viewed in the
// document; else the empty text.
std::string_view first_text_view(const quillon::CompactDoc& doc, quillon::Field field) {
  for (const auto& [f, value] : doc.field_values()) {
    if (f != field) continue;
    auto view = quillon::try_decode_compact_value(value);
    if (!view.ok()) return {};
    return view->as_str().value_or(std::string_view());
  }
  return {};
}

bool is_char_boundary(std::string_view text, size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Where a term may count: its byte range in the text and its weight.
struct Occurrence {
  size_t start;
  size_t end;
  float weight;
};

// Upper bounds of the scores that candidates of the rest of a text can
// reach, from the occurrences of the terms (sorted by start). A candidate
// spans at most `max` bytes (or is one longer word), and its score sums
// the weights of the words it holds, each within an occurrence that starts
// inside it; so no candidate starting at or after an occurrence scores
// more than the best window of `max` bytes starting at an occurrence from
// there on (or a single occurrence's weight).
//
// The walk adds 32-bit weights token by token. When every occurrence has
// the same weight, a bound is that weight added as many times as there are
// occurrences, exactly as the walk would add it, so equal scores compare
// equal; otherwise sums are kept in double precision with a margin above
// any rounding of the walk.
class ScoreBounds {
 public:
  ScoreBounds(const std::vector<Occurrence>& occurrences, size_t max)
      : occurrences_(occurrences), max_(max), suffix_(occurrences.size() + 1, 0.0) {
    const size_t n = occurrences.size();
    uniform_ = std::all_of(occurrences.begin(), occurrences.end(),
                           [&](const Occurrence& o) { return o.weight == occurrences.front().weight; });
    if (uniform_) {
      float total = 0;
      added_.push_back(total);
      for (size_t i = 0; i < n; ++i) added_.push_back(total += occurrences.front().weight);
    } else {
      prefix_.assign(n + 1, 0.0);
      for (size_t i = 0; i < n; ++i) prefix_[i + 1] = prefix_[i] + occurrences[i].weight;
    }
    // Windows anchored at each occurrence, the window's end moving forward
    // with its start.
    size_t end = n;
    for (size_t j = n; j-- > 0;) {
      while (end > j + 1 && occurrences[end - 1].start > occurrences[j].start + max) --end;
      const double window = std::max(range_sum(j, end), range_sum(j, j + 1));
      suffix_[j] = std::max(suffix_[j + 1], window);
    }
  }

  // Whether walking on past byte `walked` (the end of a piece, after which
  // every word starts at or after it) can no longer change the snippet;
  // `next` is the first occurrence starting there or later.
  bool walk_is_decided(const quillon::SnippetGenerator::Walk& walk, size_t walked, size_t next) const {
    const std::optional<float>& best = walk.best_score();
    const float current = walk.current_score();
    const size_t reach_end = walk.current_start() + max_;
    const bool closed = walked > reach_end;
    if (!closed) {
      // What the candidate being built can still reach.
      size_t pending_end = next;
      while (pending_end < occurrences_.size() && occurrences_[pending_end].start <= reach_end) ++pending_end;
      const double reach = range_sum(next, pending_end, current);
      // It could still become the snippet, or move its end.
      if (reach > 0 && !(best && *best > reach)) return false;
    }
    if (next == occurrences_.size()) return true;
    // Later candidates start after every candidate so far, so they need a
    // strictly higher score to win.
    double so_far = best ? *best : -1.0;
    if (closed) so_far = std::max<double>(so_far, current);
    return so_far >= 0 && so_far >= suffix_[next];
  }

 private:
  // `start` plus the weights of occurrences [from, to).
  double range_sum(size_t from, size_t to, float start = 0.0f) const {
    if (uniform_) {
      float total = start;
      if (start == 0.0f) return added_[to - from];
      for (size_t i = from; i < to; ++i) total += occurrences_.front().weight;
      return total;
    }
    const double sum = start + (prefix_[to] - prefix_[from]);
    return sum * (1.0 + 1e-4) + prefix_.back() * 1e-12 + 1e-30;
  }

  const std::vector<Occurrence>& occurrences_;
  size_t max_;
  bool uniform_ = true;
  // Uniform weights: the weight added k times, for every k.
  std::vector<float> added_;
  // Otherwise: sums of the weights of the first k occurrences.
  std::vector<double> prefix_;
  std::vector<double> suffix_;
};

}  // namespace

std::optional<SnippetSource> make_snippet_source(const quillon::Searcher& searcher, std::string_view query,
                                                 bool name_only) {
  const quillon::QueryParser parser = query_parser_for(searcher.index(), name_only);
  auto parsed = parser.parse_query(query);
  if (!parsed.ok()) return std::nullopt;
  const auto content = searcher.schema().get_field(indexer::kFieldContent);
  if (!content.ok()) return std::nullopt;
  auto created = quillon::SnippetGenerator::create(searcher, **parsed, *content);
  if (!created.ok()) return std::nullopt;
  quillon::SnippetGenerator generator = std::move(created).value();
  // create() has checked that the field is indexed text.
  const std::string_view tokenizer = searcher.schema().get_field_entry(*content).field_type().text_indexing()->tokenizer.as_str();
  // The segmenter keeps white space as words, so the words of a phrase
  // come with the spaces between them; spaces are everywhere, and weighed
  // as terms they would pick the stretch of a text with the most of them.
  std::map<std::string, float> weights = generator.term_weights();
  const size_t all = weights.size();
  std::erase_if(weights, [](const auto& term) { return extractor::trim_white_space(term.first).empty(); });
  if (weights.size() != all) {
    std::optional<quillon::TextAnalyzer> analyzer = searcher.index().tokenizers().get(tokenizer);
    if (!analyzer) return std::nullopt;
    generator = quillon::SnippetGenerator(std::move(weights), std::move(*analyzer), *content);
  }
  generator.set_max_num_chars(kSnippetBytes);
  return SnippetSource{std::move(generator), indexer::is_segmenting_analyzer(tokenizer)};
}

quillon::Snippet best_fragment(const SnippetSource& source, std::string_view text, size_t piece_bytes,
                               size_t* walked) {
  const quillon::SnippetGenerator& generator = source.generator;
  if (generator.term_weights().empty()) return {};
  // A word counts when its characters, each lower-cased on its own, spell a
  // term; so it lies within an occurrence of the term in the text lower-
  // cased the same way.
  const extractor::LowerCasedText lowered(text, /*word_context=*/false);
  std::vector<Occurrence> occurrences;
  const auto by_start = [](const Occurrence& a, const Occurrence& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  };
  for (const auto& [term, weight] : generator.term_weights()) {
    if (term.empty()) continue;
    const size_t merged = occurrences.size();
    for (size_t at = lowered.text().find(term); at != std::string::npos; at = lowered.text().find(term, at + 1)) {
      occurrences.push_back(
          {lowered.original_offset(at), lowered.original_end_offset(at + term.size()), weight});
    }
    // Each term's occurrences come in order: merge them with the others.
    std::inplace_merge(occurrences.begin(), occurrences.begin() + static_cast<std::ptrdiff_t>(merged),
                       occurrences.end(), by_start);
  }
  if (walked != nullptr) *walked = 0;
  if (occurrences.empty()) return {};
  if (walked != nullptr) *walked = text.size();
  if (!source.cuts_at_separators) return generator.snippet(text);
  const ScoreBounds bounds(occurrences, generator.max_num_chars());

  // The walk, a piece of text at a time, until the rest cannot change its
  // result.
  quillon::SnippetGenerator::Walk walk(generator);
  size_t next = 0;  // the first occurrence not before the walked text's end
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(at + std::max<size_t>(piece_bytes, 1), text.size());
    while (end < text.size() && !separator_at(text, end - 1)) ++end;
    walk.feed(text.substr(at, end - at), at);
    at = end;
    while (next < occurrences.size() && occurrences[next].start < at) ++next;
    if (bounds.walk_is_decided(walk, at, next)) break;
  }
  if (walked != nullptr) *walked = at;
  return std::move(walk).finish(text);
}

std::string window_snippet(std::string_view content, std::string_view query) {
  const std::vector<extractor::Keyword> keywords = extractor::extract_keywords(query);
  const extractor::Keyword* keyword = extractor::excerpt_keyword(keywords);
  const std::optional<size_t> found = keyword ? extractor::find_lower_cased(content, *keyword) : 0;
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
  return std::string(first_text_view(doc, field));
}

std::string hit_snippet(const quillon::CompactDoc& doc, quillon::Field content, uint64_t file_size,
                        const SnippetSource* source, std::string_view query) {
  if (file_size == 0 || file_size > kMaxSnippetFileSize) return {};
  const std::string_view text = first_text_view(doc, content);
  if (text.empty()) return {};
  if (source != nullptr) {
    // The generator's text: every text value of the field, each after a
    // space, trimmed.
    std::vector<std::string_view> values;
    for (const auto& [f, value] : doc.field_values()) {
      if (f != source->generator.field()) continue;
      auto view = quillon::try_decode_compact_value(value);
      if (!view.ok()) continue;
      if (const std::optional<std::string_view> str = view->as_str()) values.push_back(*str);
    }
    std::string joined;
    if (values.size() > 1) {
      for (std::string_view v : values) (joined += ' ') += v;
    }
    const std::string_view whole = values.size() == 1 ? values.front() : std::string_view(joined);
    quillon::Snippet fragment = best_fragment(*source, extractor::trim_white_space(whole));
    // The words of a phrase count one by one in the fragment, so it may
    // show them apart: the phrase itself, where the text has it, is shown
    // by the window around it.
    const std::vector<extractor::Keyword> keywords = extractor::extract_keywords(query);
    const extractor::Keyword* phrase = extractor::excerpt_keyword(keywords);
    if (!fragment.highlighted.empty() &&
        (phrase == nullptr || !phrase->quoted || extractor::find_lower_cased(fragment.fragment, *phrase) ||
         !extractor::find_lower_cased(text, *phrase))) {
      return std::move(fragment.fragment);
    }
  }
  return window_snippet(text, query);
}

}  // namespace nimbat::searcher
