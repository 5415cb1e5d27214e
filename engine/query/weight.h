// Weight: a query compiled for one search, and Query: the description of
// what to find.
//
// Component `query`. Query::weight compiles a query once per search; the
// weight is shared read-only by every segment of that search and makes one
// Scorer per segment. Collectors never walk scorers themselves: they hand a
// callback to for_each, for_each_no_score or for_each_pruning, so that a
// weight can run its own tight loop (term postings blocks, block-max WAND).
// The iteration operations visit every matching document, deleted ones
// included: the caller filters them.
//
// Thread safety: queries and weights are immutable once built and may be
// shared by threads; scorers belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/common/result.h"
#include "engine/query/doc_set.h"
#include "engine/query/explanation.h"
#include "engine/query/function_ref.h"
#include "engine/query/scoring.h"
#include "engine/reader/segment_reader.h"
#include "engine/schema/term.h"

namespace quillon {

using ScoreCallback = FnRef<void(DocId, Score)>;
using BlockCallback = FnRef<void(std::span<const DocId>)>;
// Returns the new threshold.
using PruningCallback = FnRef<Score(DocId, Score)>;

class Weight {
 public:
  virtual ~Weight() = default;

  // The segment's scorer, its scores multiplied by `boost`.
  virtual Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const = 0;
  // InvalidArgument "Document #(doc) does not match" for a document the
  // weight does not match.
  virtual Result<Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;
  // Alive matching documents.
  virtual Result<uint32_t> count(const SegmentReader& reader) const;
  // callback(doc, score) for every matching document in increasing order.
  virtual Result<void> for_each(const SegmentReader& reader, ScoreCallback callback) const;
  // Matching documents in batches of up to DOC_BUFFER_LEN; the last batch
  // has fewer (possibly none) and comes exactly once.
  virtual Result<void> for_each_no_score(const SegmentReader& reader, BlockCallback callback) const;
  // callback(doc, score) only for documents scoring strictly above the
  // threshold in force; the callback's result becomes the threshold.
  virtual Result<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                        PruningCallback callback) const;
  // Whether the weight knows, without reading postings, that it matches no
  // document of the segment (a term the segment's dictionary does not
  // hold). False when it does not know.
  virtual bool known_empty(const SegmentReader& reader) const {
    (void)reader;
    return false;
  }
};

// The default loops of the iteration operations over one scorer.
void for_each_scorer(Scorer& scorer, ScoreCallback callback);
void for_each_docset_no_score(DocSet& docset, BlockCallback callback);
void for_each_pruning_scorer(Score threshold, Scorer& scorer, PruningCallback callback);
// The default count of a doc set over a segment: alive documents when the
// segment has deletes.
uint32_t count_docset(DocSet& docset, const SegmentReader& reader);

// DataCorruption for an address whose segment ordinal is outside the
// searcher.
Result<void> check_address(const SearcherView& searcher, DocAddress address);

// The error of explaining a document that does not match.
QuillonError does_not_match(DocId doc);

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual std::string debug_string() const = 0;
  virtual Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const = 0;
  // Compiles with scores and explains the addressed document. An address
  // whose segment ordinal is outside the searcher is DataCorruption.
  virtual Result<Explanation> explain(const SearcherView& searcher, DocAddress address) const;
  // Compiles without scores and adds up the segments' counts of alive
  // matching documents.
  virtual Result<uint64_t> count(const SearcherView& searcher) const;
  // Reports each term of the query with whether positions are needed.
  virtual void query_terms(FnRef<void(const Term&, bool)> visitor) const { (void)visitor; }
};

}  // namespace quillon
