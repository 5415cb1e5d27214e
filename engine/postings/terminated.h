// The document id that marks the end of a document set.
#pragma once

#include <cstdint>

namespace quillon {

// Cursors return it after their last document and fill the unused entries
// of a decoded block with it; no real document reaches it.
inline constexpr uint32_t TERMINATED = 2147483647;

}  // namespace quillon
