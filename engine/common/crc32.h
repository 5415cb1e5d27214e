// CRC-32 with the IEEE polynomial (reflected, initial value and final xor of
// all ones), as in zlib; incremental.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillon {

class Crc32 {
 public:
  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  uint32_t finish() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

inline uint32_t crc32(std::string_view bytes) {
  Crc32 c;
  c.update(bytes);
  return c.finish();
}

}  // namespace quillon
