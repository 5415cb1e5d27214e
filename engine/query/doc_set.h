// DocSet and Scorer: the cursors every query is executed through.
//
// Component `query` owns the query, weight, scorer and doc-set interfaces
// and every query kind of the search core (term, boolean, boost, all and
// empty queries) with the scorers they build: term scorers, intersections,
// buffered unions, exclusions, required-optional and minimum-match unions,
// block-max WAND and the constant-score building blocks. It may include the
// engine components below it: common, ownedbytes, directory, schema, index,
// termdict, postings, fieldnorm, columnar, fastfield and reader. It never
// includes the searcher, collectors or snippets: a searcher is seen only
// through the SearcherView interface (scoring.h).
//
// A DocSet walks the doc ids of one segment in increasing order. It is built
// already standing on its first document (or on TERMINATED, greater than
// every real id) and only moves forward. A Scorer is a DocSet that also
// scores its current document.
//
// Damaged bytes met while walking, where no error can be returned (a
// postings block that contradicts its skip entry, positions that run past
// their list), make a set behave as if it had ended there and report the
// damage through damage(); sets built over others report theirs. Whoever
// walks a set to the end asks damage() afterwards and returns it, so that a
// search over damaged files fails instead of answering less.
//
// Thread safety: a doc set belongs to the thread that collects its segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/common/error.h"
#include "engine/postings/terminated.h"
#include "engine/reader/alive_bitset.h"

namespace quillon {

using DocId = uint32_t;
using Score = float;

// Doc ids moved by one fill_buffer and handed to one for_each_no_score
// callback.
inline constexpr size_t DOC_BUFFER_LEN = 64;
// Targets above it are never in a set.
inline constexpr DocId kMaxSeekTarget = 0x7FFFFFFE;

// The answer of DocSet::seek_exact.
struct SeekExact {
  bool found = false;
  // Where the set landed: the target when found.
  DocId doc = TERMINATED;
  static SeekExact hit(DocId doc) { return {true, doc}; }
  static SeekExact miss(DocId doc) { return {false, doc}; }
  bool operator==(const SeekExact&) const = default;
};

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it; TERMINATED (and stays
  // there) when there is none.
  virtual DocId advance() = 0;
  // The first document at least `target` (callers pass targets up to
  // TERMINATED); a set already at or past it does not move.
  virtual DocId seek(DocId target);
  // Seeks `target` and says whether it is in the set. Targets of
  // consecutive calls never decrease; after a miss the set may be left in
  // an intermediate state that the next seek or seek_exact repairs. A
  // target above kMaxSeekTarget is a miss landing on the target, without
  // moving.
  virtual SeekExact seek_exact(DocId target);
  // Copies the current document and the following ones, advancing past
  // each; stops after DOC_BUFFER_LEN or at the end. Fewer only when the set
  // is exhausted.
  virtual size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer);
  virtual DocId doc() const = 0;
  virtual uint32_t size_hint() const = 0;
  // Orders the members of intersections.
  virtual uint64_t cost() const { return size_hint(); }
  // Consumes the set from the current document, counting alive documents.
  virtual uint32_t count(const AliveBitSet& alive);
  // Consumes the set from the current document, counting all documents.
  virtual uint32_t count_including_deleted();
  // DataCorruption once the set, or a set it is built over, found the bytes
  // it walks damaged; nothing while it is whole.
  virtual std::optional<QuillonError> damage() const { return std::nullopt; }
};

class Scorer : public DocSet {
 public:
  // The score of the current document (meaningless on TERMINATED).
  virtual Score score() = 0;
};

}  // namespace quillon
