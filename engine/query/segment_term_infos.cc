/*
 * Walks a searcher's segments once for a term and keeps, per segment, the dictionary's answer
 * together with the index reader that gave it. Later questions about frequencies, token totals and
 * scorers are answered from these entries. A question they don't cover falls back to the searcher
 * or to the segment's own dictionary.
 */
#include "engine/query/segment_term_infos.h"

#include <cstring>

namespace quillon {

Result<SegmentTermInfos> SegmentTermInfos::lookup(const SearcherView& searcher, const Term& term) {
  SegmentTermInfos infos;
  infos.entries_.reserve(searcher.segment_readers().size());
  for (const SegmentReader& reader : searcher.segment_readers()) {
    QUILLON_TRY_ASSIGN(std::shared_ptr<const InvertedIndexReader> inverted, reader.inverted_index(term.field()));
    QUILLON_TRY_ASSIGN(std::optional<TermInfo> info, inverted->term_info(term.serialized_value_bytes()));
    // A segment without the term gets an entry too, with an empty `info`, so that find() can tell
    // a known absence from a segment that was not looked up.
    infos.entries_.push_back(Entry{reader.segment_id(), info, std::move(inverted)});
  }
  return infos;
}

namespace {

// The ids as two words each: a byte-array comparison is a library call.
bool same_segment(const SegmentId& a, const SegmentId& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.bytes().data(), sizeof(x));
  std::memcpy(y, b.bytes().data(), sizeof(y));
  // An XOR is zero only for equal words, so the OR is zero only when both words agree.
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

const SegmentTermInfos::Entry* SegmentTermInfos::entry(const SegmentReader& reader) const {
  const SegmentId& wanted = reader.segment_id();
  for (const Entry& entry : entries_) {
    if (same_segment(entry.segment, wanted)) return &entry;
  }
  return nullptr;
}

uint64_t SegmentTermInfos::doc_freq() const {
  uint64_t total = 0;
  for (const Entry& entry : entries_) total += entry.info ? entry.info->doc_freq : 0;
  return total;
}

uint64_t SegmentTermInfos::total_num_tokens() const {
  uint64_t total = 0;
  for (const Entry& entry : entries_) total += entry.inverted->total_num_tokens();
  return total;
}

Result<uint64_t> LookedUpStatistics::total_num_tokens(Field field) const {
  for (size_t i = 0; i < terms_.size(); ++i) {
    // The token total belongs to the field, so the first term of that field answers; adding the
    // others would count the same tokens again.
    if (terms_[i].field() == field) return infos_[i].total_num_tokens();
  }
  return searcher_.total_num_tokens(field);
}

Result<uint64_t> LookedUpStatistics::doc_freq(const Term& term) const {
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (terms_[i] == term) return infos_[i].doc_freq();
  }
  return searcher_.doc_freq(term);
}

Result<std::optional<TermInfo>> segment_term_info(const SegmentTermInfos* memo, const SegmentReader& reader,
                                                  const Term& term) {
  if (memo != nullptr) {
    if (const std::optional<TermInfo>* known = memo->find(reader)) return *known;
  }
  QUILLON_TRY_ASSIGN(const std::shared_ptr<const InvertedIndexReader> inverted, reader.inverted_index(term.field()));
  return inverted->term_info(term.serialized_value_bytes());
}

}  // namespace quillon
