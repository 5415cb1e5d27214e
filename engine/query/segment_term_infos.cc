#include "engine/query/segment_term_infos.h"

#include <cstring>

namespace quillon {

Result<SegmentTermInfos> SegmentTermInfos::lookup(const SearcherView& searcher, const Term& term) {
  SegmentTermInfos infos;
  infos.entries_.reserve(searcher.segment_readers().size());
  for (const SegmentReader& reader : searcher.segment_readers()) {
    QUILLON_TRY_ASSIGN(std::optional<TermInfo> info, segment_term_info(nullptr, reader, term));
    infos.entries_.emplace_back(reader.segment_id(), info);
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
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

const std::optional<TermInfo>* SegmentTermInfos::find(const SegmentReader& reader) const {
  const SegmentId& wanted = reader.segment_id();
  for (const auto& [segment, info] : entries_) {
    if (same_segment(segment, wanted)) return &info;
  }
  return nullptr;
}

uint64_t SegmentTermInfos::doc_freq() const {
  uint64_t total = 0;
  for (const auto& [segment, info] : entries_) total += info ? info->doc_freq : 0;
  return total;
}

Result<std::optional<TermInfo>> segment_term_info(const SegmentTermInfos* memo, const SegmentReader& reader,
                                                  const Term& term) {
  if (memo != nullptr) {
    if (const std::optional<TermInfo>* known = memo->find(reader)) return *known;
  }
  QUILLON_TRY_ASSIGN(const std::shared_ptr<const InvertedIndexReader> inverted, reader.inverted_index(term.field()));
  return inverted->term_dictionary().get(term.serialized_value_bytes());
}

}  // namespace quillon
