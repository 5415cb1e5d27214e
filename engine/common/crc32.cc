/*
 * Feeds bytes to zlib's crc32 in pieces of at most 1 GiB, carrying the running value in crc_ from
 * call to call.
 */
#include "engine/common/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace quillon {

void Crc32::update(const void* data, size_t len) {
  const auto* p = static_cast<const Bytef*>(data);
  // zlib takes a 32-bit length.
  while (len > 0) {
    const auto chunk = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    crc_ = static_cast<uint32_t>(::crc32(crc_, p, chunk));
    p += chunk;
    len -= chunk;
  }
}

}  // namespace quillon
