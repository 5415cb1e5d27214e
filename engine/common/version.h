// The engine version recorded in every file footer and checked on open.
#pragma once

#include <cstdint>

namespace quillon {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;

  friend bool operator==(const Version&, const Version&) = default;
};

// This engine: 0.1.0, index format 7.
inline constexpr Version VERSION{0, 1, 0, 7};
// Index formats this engine reads.
inline constexpr uint32_t kMinReadableIndexFormat = 4;
inline constexpr uint32_t kMaxReadableIndexFormat = 7;

}  // namespace quillon
