// PathToUnorderedId: the ids of the JSON paths of a segment being built.
//
// A path seen for the first time gets the next id (the number of distinct
// paths seen before it), which stays fixed for the segment. When the
// segment is written the ids are replaced by ranks in byte order of the
// path texts, so the term dictionary lists paths sorted whatever order they
// came in.
//
// Thread safety: belongs to the indexing thread of its segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillon {

class PathToUnorderedId {
 public:
  // The id of `path`, allocating the next one for a new path. One hash probe
  // and no allocation for a path already known.
  uint32_t get_or_insert(std::string_view path);

  size_t len() const { return ids_.size(); }

  // Paths sorted by their bytes (the ordered ids are their positions), and
  // for every id its ordered id.
  struct Ordered {
    std::vector<std::string> paths;
    std::vector<uint32_t> ordered_ids;
  };
  Ordered ordered() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

}  // namespace quillon
