#include "engine/query/segment_term_infos.h"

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

const std::optional<TermInfo>* SegmentTermInfos::find(const SegmentReader& reader) const {
  for (const auto& [segment, info] : entries_) {
    if (segment == reader.segment_id()) return &info;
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
