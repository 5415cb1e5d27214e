// The snippet under each hit of a result page: a short piece of the
// document's own text, plain (whoever draws it marks the keywords).
//
// Preferred is the engine's best fragment of at most 160 bytes for the
// query's terms in `content` (white space, a word of the segmenter, is no
// term here), weighed by their rarity in the index; when the index gives no
// generator, the generator finds none of the terms in the text, or the
// query holds a quoted text that the text holds and the fragment does not,
// a window of about 160 bytes from 40 bytes before the first quoted text of
// the query, else its first keyword (the start of the text without one),
// with "…" where the text was cut. Files of 0 bytes or above 32 MiB get no
// snippet.
//
// The engine's fragment needs the text cut into words, which for a large
// Chinese document costs far more than the rest of a result page. No word
// can count where none of the terms occurs in the lower-cased text, so when
// none occurs nothing is cut at all; otherwise the text is cut and walked a
// piece at a time (pieces end after a character the word segmenter never
// joins to its neighbours, so they are cut as in the whole text), and the
// walk stops as soon as the occurrences left show that no later fragment
// can reach the best one found: its fragment is then the generator's.
//
// Includes the engine's documents, searcher and snippet generator. Pure
// given their inputs; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/document/compact_doc.h"
#include "engine/schema/field.h"
#include "engine/searcher/searcher.h"
#include "engine/snippet/snippet_generator.h"

namespace nimbat::searcher {

inline constexpr uint64_t kMaxSnippetFileSize = uint64_t{32} << 20;
inline constexpr size_t kSnippetBytes = 160;

// The snippet generator of one index for one search.
struct SnippetSource {
  quillon::SnippetGenerator generator;
  // The analyser of `content` is the word segmenter, whose words never
  // cross an ASCII character outside its blocks, so a start of the text
  // ending after one is cut as the whole text is.
  bool cuts_at_separators = false;
};

// The generator for `content` of the index `searcher` belongs to, from the
// query as typed (parsed as the per-index search parses it), with fragments
// of 160 bytes; nothing when the query does not parse, a term's statistics
// cannot be read or `content` has no usable analyser.
std::optional<SnippetSource> make_snippet_source(const quillon::Searcher& searcher, std::string_view query,
                                                 bool name_only);

// The snippet of a hit's stored document.
std::string hit_snippet(const quillon::CompactDoc& doc, quillon::Field content, uint64_t file_size,
                        const SnippetSource* source, std::string_view query);

// The engine's fragment of `text` for `source`, the same as the generator
// gives for the whole text. The text is walked in pieces of about
// `piece_bytes` (at least 1); `walked`, when given, receives how many bytes
// of it were cut into words.
quillon::Snippet best_fragment(const SnippetSource& source, std::string_view text, size_t piece_bytes = 4096,
                               size_t* walked = nullptr);

// The window around the first quoted text of `query` in `content`, else
// around its first keyword.
std::string window_snippet(std::string_view content, std::string_view query);

// The first value stored for `field` when it is text, else the empty text.
std::string first_text_value(const quillon::CompactDoc& doc, quillon::Field field);

}  // namespace nimbat::searcher
