// SnippetGenerator: picks the stretch of a stored text that best matches a
// query's terms in one text field, with the byte ranges of those terms.
//
// Component `snippet` owns the snippet generator. It may include the engine
// components below it: common, schema, tokenizer, document, query and
// searcher.
//
//   SnippetGenerator generator = SnippetGenerator::create(*searcher, query, content).value();
//   generator.set_max_num_chars(160);
//   Snippet snippet = generator.snippet_from_doc(searcher->doc(address).value());
//
// Each query term of the field weighs 1 / (1 + its document frequency), so
// rare terms count more. The text is cut in one pass over its tokens into
// candidate fragments of at most max_num_chars bytes (a single longer token
// forms a candidate of its own); the candidate with the highest sum of
// weights wins, the earliest among equals.
//
// The walk over the tokens can also be fed a text piece by piece (Walk), so
// that a caller who knows where the rest of the text cannot change the
// result stops early; the pieces must be cut where the analyser cuts the
// whole text too.
//
// Thread safety: snippet() works on a private copy of the analyser and
// leaves the generator unchanged, so calls may come one after another from
// any thread; the generator holds no lock. A Walk belongs to one thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/document/compact_doc.h"
#include "engine/query/weight.h"
#include "engine/schema/field.h"
#include "engine/searcher/searcher.h"
#include "engine/tokenizer/token_stream.h"

namespace quillon {

struct Snippet {
  // The text of the chosen fragment.
  std::string fragment;
  // Byte ranges [start, end) of the matching tokens within `fragment`, in
  // token order (they overlap where the analyser's tokens do).
  std::vector<std::pair<size_t, size_t>> highlighted;
  // "<b>" and "</b>"; empty for the empty snippet.
  std::string highlight_prefix;
  std::string highlight_postfix;

  bool is_empty() const { return fragment.empty() && highlighted.empty(); }
};

class SnippetGenerator {
 public:
  inline static constexpr size_t kDefaultMaxNumChars = 150;

  // A generator from its parts: term texts with their weights, the field's
  // analyser and the field.
  SnippetGenerator(std::map<std::string, float> term_weights, TextAnalyzer analyzer, Field field,
                   size_t max_num_chars = kDefaultMaxNumChars)
      : analyzer_(std::move(analyzer)), term_weights_(std::move(term_weights)), max_num_chars_(max_num_chars),
        field_(field) {}

  // The terms `query` reports for `field` (text terms of valid UTF-8 with a
  // document frequency above 0), weighed by the searcher's statistics, and
  // the field's analyser. Errors, in this order: those of doc_freq;
  // SchemaError "\"name\" is not a text field." for a field of another type;
  // InvalidArgument "No indexing options set for field FieldEntry {...}"
  // and "No Tokenizer found for field FieldEntry {...}".
  static Result<SnippetGenerator> create(const Searcher& searcher, const Query& query, Field field);

  void set_max_num_chars(size_t max_num_chars) { max_num_chars_ = max_num_chars; }
  size_t max_num_chars() const { return max_num_chars_; }
  const std::map<std::string, float>& term_weights() const { return term_weights_; }
  Field field() const { return field_; }

  // The best fragment of `text`; the empty snippet when no term occurs.
  Snippet snippet(std::string_view text) const;

  // The candidate walk of snippet(), over a text given in pieces.
  class Walk {
   public:
    // REQUIRES: `generator` outlives the walk.
    explicit Walk(const SnippetGenerator& generator);

    // Walks the tokens of `piece`, the text's bytes from `offset` on; pieces
    // come in text order, each where the previous ended, and the analyser
    // must give for each the tokens it gives for that stretch of the whole
    // text.
    void feed(std::string_view piece, size_t offset);

    // The best candidate kept so far (a later candidate replaces it only
    // with a higher score, or an equal one and a smaller span), if any.
    const std::optional<float>& best_score() const { return best_score_; }
    // The candidate tokens are being added to: its start and score.
    size_t current_start() const { return current_.start; }
    float current_score() const { return current_.score; }

    // The snippet of the tokens walked, `text` being the whole text (or at
    // least the part walked).
    Snippet finish(std::string_view text) &&;

   private:
    struct Candidate {
      size_t start = 0;
      size_t stop = 0;
      float score = 0.0f;
      std::vector<std::pair<size_t, size_t>> highlights;
    };
    void retain();

    const SnippetGenerator& generator_;
    TextAnalyzer analyzer_;
    Candidate current_;
    Candidate best_;
    std::optional<float> best_score_;
    std::string lowered_;
  };
  // The snippet of the document's text values of the field, joined by a
  // space and trimmed of Unicode white space at both ends.
  Snippet snippet_from_doc(const CompactDoc& doc) const;

 private:
  TextAnalyzer analyzer_;
  std::map<std::string, float> term_weights_;
  size_t max_num_chars_;
  Field field_;
};

}  // namespace quillon
