/*
 * Numbers paths in order of arrival and, on request, turns those numbers into sorted ranks without
 * changing the map.
 */
#include "engine/postings/path_to_unordered_id.h"

#include <algorithm>

namespace quillon {

uint32_t PathToUnorderedId::get_or_insert(std::string_view path) {
  if (const auto it = ids_.find(path); it != ids_.end()) return it->second;
  // Nothing is erased, so ids run from 0 without gaps and can index ordered_ids.
  const auto id = static_cast<uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

PathToUnorderedId::Ordered PathToUnorderedId::ordered() const {
  std::vector<const std::pair<const std::string, uint32_t>*> entries;
  entries.reserve(ids_.size());
  for (const auto& entry : ids_) entries.push_back(&entry);
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Ordered ordered;
  ordered.paths.reserve(entries.size());
  ordered.ordered_ids.resize(entries.size());
  for (size_t rank = 0; rank < entries.size(); ++rank) {
    ordered.paths.push_back(entries[rank]->first);
    // If "b" came first and "a" second, paths is a, b and ordered_ids is 1, 0.
    ordered.ordered_ids[entries[rank]->second] = static_cast<uint32_t>(rank);
  }
  return ordered;
}

}  // namespace quillon
