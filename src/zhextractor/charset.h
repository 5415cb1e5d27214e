// Bytes of unknown encoding to UTF-8 text: a byte-order mark decides first,
// then valid UTF-8 is taken as it is, then a character-set detector names
// the most likely legacy encoding and the bytes are decoded from it. When the
// chosen decoding meets a malformed sequence, the whole input is read as
// UTF-8 instead, each malformed sequence replaced by U+FFFD, so undecodable
// content never fails.
//
// Pure functions over memory; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nimbat::zhextractor {

std::string decode_text(std::string_view bytes);
// The same, reusing `bytes` for the result when they are UTF-8 already.
std::string decode_text(std::string&& bytes);

// `bytes` as UTF-8 with each maximal ill-formed subsequence replaced by one
// U+FFFD: a three-byte character cut after two bytes becomes one replacement
// character, not two (the engine's lossy_utf8 replaces byte by byte, which
// suits error messages but would double the damage in document text).
std::string utf8_lossy(std::string_view bytes);

// The name the detector gives for `bytes` ("GB18030", "WINDOWS-1252", ...),
// or "" when it has no answer. Exposed for tests.
std::string detect_charset(std::string_view bytes);

}  // namespace nimbat::zhextractor
