/*
 * Turns a term key into its TermInfo, and a TermInfo into a postings cursor, checking the numbers
 * stored in the index before they are used. read_postings_into bounds each byte range before
 * slicing, opens the block cursor and then, where wanted, attaches a position reader.
 * read_postings takes the same path with a local cursor.
 */
#include "engine/postings/inverted_index_reader.h"

#include <algorithm>
#include <string>

namespace quillon {

namespace {

// Whether [start, end) lies within a section of `len` bytes.
bool fits(const TermByteRange& range, size_t len) { return range.start <= range.end && range.end <= len; }

QuillonError out_of_section(const char* what, const TermByteRange& range, size_t len) {
  return DataCorruption::comment_only(std::string(what) + " range " + std::to_string(range.start) + ".." +
                                      std::to_string(range.end) + " of a term lies outside a section of " +
                                      std::to_string(len) + " bytes");
}

}  // namespace

Result<std::optional<TermInfo>> InvertedIndexReader::term_info(std::span<const uint8_t> key) const {
  QUILLON_TRY_ASSIGN(std::optional<TermInfo> info, term_dictionary_.get(key));
  // A count equal to max_doc_ passes, since a term may occur in every document.
  if (info && info->doc_freq > max_doc_) {
    return QuillonError(DataCorruption::comment_only("a term of " + std::to_string(info->doc_freq) +
                                                     " documents in a segment of " + std::to_string(max_doc_)));
  }
  return info;
}

Result<SegmentPostings> InvertedIndexReader::read_postings(const TermInfo& term_info,
                                                           IndexRecordOption requested) const {
  SegmentPostings postings;
  QUILLON_TRY(read_postings_into(postings, term_info, requested));
  return postings;
}

Result<void> InvertedIndexReader::read_postings_into(SegmentPostings& postings, const TermInfo& term_info,
                                                     IndexRecordOption requested) const {
  // Relies on the options rising with the amount recorded: kWithFreqs asked of a kBasic field
  // gives kBasic.
  const IndexRecordOption effective = std::min(requested, record_option_);
  const TermByteRange& postings_range = term_info.postings_range;
  // Has to precede the slice. A range of 5..2 fails on its order, and one ending past the section
  // fails on its length.
  if (!fits(postings_range, postings_body_.len())) {
    return out_of_section("postings", postings_range, postings_body_.len());
  }
  const FileSlice postings_data = postings_body_.slice(static_cast<size_t>(postings_range.start),
                                                       static_cast<size_t>(postings_range.end));
  // The field's own option is passed beside the effective one because the list was written under
  // the former, whatever the caller asks for.
  QUILLON_TRY(BlockSegmentPostings::open_into(postings.block_cursor_, term_info.doc_freq, postings_data,
                                              record_option_, effective, max_doc_));
  if (has_positions(effective)) {
    const TermByteRange& positions_range = term_info.positions_range;
    // Looked at only when positions are wanted, so a bad positions range does not stop a request
    // for frequencies.
    if (!fits(positions_range, positions_.len())) return out_of_section("positions", positions_range, positions_.len());
    QUILLON_TRY_ASSIGN(OwnedBytes positions_data,
                       positions_.slice(static_cast<size_t>(positions_range.start),
                                        static_cast<size_t>(positions_range.end))
                           .read_bytes());
    // A failure from here on leaves block_cursor_ already opened, which is why the cursor cannot
    // be used after an error.
    QUILLON_TRY_ASSIGN(PositionReader reader, PositionReader::open(std::move(positions_data)));
    postings.position_reader_.emplace(std::move(reader));
  }
  return {};
}

}  // namespace quillon
