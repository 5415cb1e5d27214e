// What a result card shows of its hit: the path line, the excerpt of the
// snippet with its highlighted keywords, the relevance badge; and the cache
// of the cards' text layouts that keeps a long result list cheap to draw.
//
// The excerpt of a snippet of more than two lines is the pair of lines
// around the first line holding the query's first quoted text, else its
// first keyword. Highlights are every occurrence of every keyword (a
// quoted text only at the edges of words) in a lower-cased copy of the
// excerpt, overlapping ones included, taken back to the excerpt itself;
// laid out, every byte of the excerpt belongs to exactly one segment.
//
// Working out a card's excerpt (lower-casing, matching) and wrapping it is
// the costly part of drawing the list, and it depends only on the hit, the
// query and the width. The cache keeps both per card and redoes them when
// the query or the width changes; cards outside the visible part of the
// list are not drawn at all, only their kept height is reserved.
//
// Includes the search service's hit and the rich-text layout. The pure
// functions may run anywhere; the cache belongs to the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/app/rich_text.h"
#include "src/extractor/keywords.h"
#include "src/searcher/search.h"

namespace nimbat::app {

using ByteRange = std::pair<size_t, size_t>;

struct CardExcerpt {
  std::string text;
  // Sorted by start, then end; may overlap and nest.
  std::vector<ByteRange> ranges;
  bool leading_ellipsis = false;
  bool trailing_ellipsis = false;

  bool operator==(const CardExcerpt&) const = default;
};

// The excerpt of `snippet` for the query keywords `keywords` (in query
// order).
CardExcerpt card_excerpt(std::string_view snippet, const std::vector<extractor::Keyword>& keywords);

// Every occurrence of every keyword in the lower-cased `text`, as byte
// ranges of `text`, sorted.
std::vector<ByteRange> highlight_ranges(std::string_view text, const std::vector<extractor::Keyword>& keywords);

struct TextSegment {
  size_t begin = 0;
  size_t end = 0;
  bool highlighted = false;

  bool operator==(const TextSegment&) const = default;
};

// `ranges` (sorted by start) cut the text of `length` bytes into plain and
// highlighted segments, in text order, none empty and none overlapping.
std::vector<TextSegment> highlight_segments(size_t length, const std::vector<ByteRange>& ranges);

// The path as a card shows it: 56 characters or more become "…" and the
// last 52.
std::string card_path(std::string_view path);

// The greatest score of `hits`, at least 0; scores that are no number are
// skipped.
float top_score(const std::vector<SearchHit>& hits);
// score / top clamped to 0..1, 0 when top is not above 0 or the score is no
// number.
float relevance_ratio(float score, float top);
// The ratio in percent, halves rounded away from zero (the badge's own
// rounding; the export rounds its own way).
int relevance_percent(float ratio);

// The per-card cache of the result list. Entries follow the result list by
// position: a new list (a new generation) drops them all, an appended page
// adds entries for the new hits.
class ResultCardCache {
 public:
  struct Card {
    std::string query;  // the query the excerpt was made for
    bool made = false;
    CardExcerpt excerpt;
    std::vector<TextSegment> segments;
    std::string path_line;
    // The excerpt's layout at `width`, measured with the fonts' glyphs of
    // `glyphs` (Context::glyph_generation).
    float width = -1;
    uint64_t glyphs = 0;
    RichTextLayout layout;
    bool laid_out = false;
  };

  // Fits the entries to a list of `count` hits of `generation`; true when
  // the list is a new one.
  bool fit(uint64_t generation, size_t count);
  Card& card(size_t index) { return cards_[index]; }
  size_t size() const { return cards_.size(); }

  // The part of a card's height that is not its excerpt (margins, title
  // row, path line, gaps), learnt from the cards drawn.
  float overhead() const { return overhead_; }
  void set_overhead(float overhead) { overhead_ = overhead; }

  // How many excerpts were worked out and laid out, for the tests and the
  // frame-time measurements.
  uint64_t excerpts_made() const { return excerpts_made_; }
  uint64_t layouts_made() const { return layouts_made_; }
  void count_excerpt() { ++excerpts_made_; }
  void count_layout() { ++layouts_made_; }

  // The query's keywords, worked out once per query.
  const std::vector<extractor::Keyword>& keywords(const std::string& query);

 private:
  uint64_t generation_ = 0;
  std::vector<Card> cards_;
  float overhead_ = 80;
  uint64_t excerpts_made_ = 0;
  uint64_t layouts_made_ = 0;
  std::string keywords_query_;
  bool keywords_made_ = false;
  std::vector<extractor::Keyword> keywords_;
};

}  // namespace nimbat::app
