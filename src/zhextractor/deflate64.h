// Deflate64 ("enhanced deflate", zip method 9) decoding.
//
// Written here because no library of the platform decodes it: zlib keeps
// its decoder in an unbuilt contrib folder and libarchive has none. The
// format is Deflate with a 64 KiB window, length code 285 carrying 16 extra
// bits, and distance codes 30 and 31 in use. Straightforward canonical
// Huffman decoding, bit by bit: the method is rare, so clarity wins over
// speed.
//
// Pure function over memory; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace nimbat::zhextractor {

// Appends the decompressed bytes of the raw Deflate64 stream `in` to `out`,
// stopping once `out` holds `cap` bytes. Fails on malformed or truncated
// data, with a short description.
quillon::Result<void, std::string> inflate64(std::string_view in, std::string& out, uint64_t cap);

}  // namespace nimbat::zhextractor
