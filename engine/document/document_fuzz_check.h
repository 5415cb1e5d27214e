// The code paths arbitrary bytes take through the document decoders, shared
// by the libFuzzer targets and the test that replays the fuzz corpora, so a
// corpus file that once found a fault keeps exercising exactly what the
// fuzzer ran. Besides memory safety they check properties that must hold
// for any input, and abort the process when one fails.
#pragma once

#include <cstdint>
#include <span>

namespace quillon {

// Compact documents. The input is read as: one byte giving the number of
// values to decode (1 to 4), five bytes per value (node type modulo 13, a
// 32-bit little-endian address modulo the node buffer's size plus 2), and
// the rest as the node bytes, written into a document with write_bytes.
// Checks: try_decode_compact_value fails exactly when decode_compact_value
// stops the thread, with the same text; a decoded value walks to its end
// without fault; copied into another document it decodes to the same
// value; and when its texts are UTF-8, its stored form reads back to a value
// whose stored form is the same.
void check_compact_doc_input(std::span<const uint8_t> data);

// Stored documents, read as a document of either store version. Checks:
// reading value by value agrees with deserialize_doc; the values read, and
// the compact document built from them, give the same stored bytes; and
// those bytes read back to a document that gives them again.
void check_stored_doc_input(std::span<const uint8_t> data);

}  // namespace quillon
