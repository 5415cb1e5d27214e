/*
 * Answers statistics and stored-document requests by going over a fixed list of segments. The
 * constructor takes the segment readers, their store readers and the generation, and stops the
 * thread unless they agree, so the later methods can use one segment ordinal for both reader
 * lists. The statistics add up one number per segment and return the first error met; document
 * fetches check the address, then go to a single store. No method here changes a member after
 * construction.
 */
#include "engine/searcher/searcher.h"

#include <sstream>

#include "engine/common/panic.h"

namespace quillon {
namespace {

// Writes a segment set in id order for the mismatch message. Two segments, the first with delete
// opstamp 7 and the second without one, read as {id: Some(7), id: None}, with the short ids in
// place of id.
std::string describe(const std::map<SegmentId, std::optional<Opstamp>>& segments) {
  std::ostringstream out;
  out << '{';
  bool first = true;
  for (const auto& [id, stamp] : segments) {
    out << (first ? "" : ", ") << id.short_uuid_string() << ": ";
    if (stamp) {
      out << "Some(" << *stamp << ')';
    } else {
      out << "None";
    }
    first = false;
  }
  out << '}';
  return out.str();
}

}  // namespace

// The schema is read from index_, not from the parameter, which has been moved from by then. This
// works because index_ is declared before schema_ in the class, and members are initialised in
// declaration order.
Searcher::Searcher(Index index, std::vector<SegmentReader> segment_readers, std::vector<StoreReader> store_readers,
                   std::shared_ptr<const SearcherGeneration> generation)
    : index_(std::move(index)),
      schema_(index_.schema()),
      segment_readers_(std::move(segment_readers)),
      store_readers_(std::move(store_readers)),
      generation_(std::move(generation)) {
  std::map<SegmentId, std::optional<Opstamp>> from_readers;
  for (const SegmentReader& reader : segment_readers_) from_readers[reader.segment_id()] = reader.delete_opstamp();
  // The maps compare delete opstamps as well as ids, so a reader opened with other deletes than
  // the generation records is a mismatch too. When only the number of store readers differs, the
  // message prints two equal sets.
  if (from_readers != generation_->segments || store_readers_.size() != segment_readers_.size()) {
    panic("Set of segments referenced by this Searcher and its SearcherGeneration must match: " +
          describe(from_readers) + " != " + describe(generation_->segments));
  }
}

Result<uint64_t> Searcher::doc_freq(const Term& term) const {
  uint64_t total = 0;
  for (const SegmentReader& reader : segment_readers_) {
    QUILLON_TRY_ASSIGN(const auto inverted, reader.inverted_index(term.field()));
    QUILLON_TRY_ASSIGN(const std::optional<TermInfo> info,
                       inverted->term_info(term.serialized_value_bytes()));
    // A segment without the term adds nothing; only a failed read ends the sum.
    if (info) total += info->doc_freq;
  }
  return total;
}

Result<uint64_t> Searcher::total_num_tokens(Field field) const {
  uint64_t total = 0;
  for (const SegmentReader& reader : segment_readers_) {
    QUILLON_TRY_ASSIGN(const auto inverted, reader.inverted_index(field));
    total += inverted->total_num_tokens();
  }
  return total;
}

Result<uint64_t> Searcher::total_num_docs() const {
  uint64_t total = 0;
  for (const SegmentReader& reader : segment_readers_) total += reader.max_doc();
  return total;
}

Result<CompactDoc> Searcher::doc(DocAddress address) const {
  // The ordinal is tested first because the next check indexes segment_readers_ with it. With two
  // segments, ordinals 0 and 1 pass and 2 is refused.
  if (address.segment_ord >= segment_readers_.size()) {
    return QuillonError(DataCorruption::comment_only("segment ordinal " + std::to_string(address.segment_ord) +
                                                     " beyond the searcher's " +
                                                     std::to_string(segment_readers_.size()) + " segments"));
  }
  // Doc ids start at 0 in each segment, so with a max_doc of 3 the last accepted id is 2. Only the
  // range is tested here, not whether the document is deleted.
  if (address.doc_id >= segment_readers_[address.segment_ord].max_doc()) {
    return QuillonError(DataCorruption::comment_only(
        "document " + std::to_string(address.doc_id) + " beyond the " +
        std::to_string(segment_readers_[address.segment_ord].max_doc()) + " documents of segment " +
        std::to_string(address.segment_ord)));
  }
  return store_readers_[address.segment_ord].fetch_doc(address.doc_id);
}

}  // namespace quillon
