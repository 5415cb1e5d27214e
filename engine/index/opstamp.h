// Opstamp: the number the index writer gives each operation (an added
// document, a delete, a commit) in the order it receives them. "meta.json"
// records the stamp of the last commit; a segment's deletes record the stamp
// up to which they were applied.
#pragma once

#include <cstdint>

namespace quillon {

using Opstamp = uint64_t;

}  // namespace quillon
