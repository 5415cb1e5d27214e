// A path's bytes in a JSON text file.
//
// JSON strings are Unicode, but a folder name on this platform is any bytes
// (an archive unpacked from a GBK system keeps its GBK names). A path that
// is valid UTF-8 is stored as it is; one that is not is stored as its
// escaped form: every valid UTF-8 sequence unchanged, every other byte and
// every "%" as "%" and two upper-case hexadecimal digits. Decoding gives the
// bytes back exactly.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbat::indexer {

std::string escape_path_bytes(std::string_view bytes);

// The bytes of an escaped form; nothing when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> unescape_path_bytes(std::string_view text);

}  // namespace nimbat::indexer
