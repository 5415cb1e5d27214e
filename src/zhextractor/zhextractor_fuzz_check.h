// The code paths arbitrary bytes take through the extractor's decoders,
// shared by the libFuzzer targets and the test that replays their corpora,
// so a corpus file that once found a fault keeps exercising exactly what the
// fuzzer ran. Besides memory safety each checks properties that must hold
// for any input, and aborts the process when one fails.
#pragma once

#include <cstdint>
#include <span>

namespace nimbat::zhextractor {

// The input as an XML part, pulled to the end with and without trimming.
// Checks: every event and every error advances the reader (so the loop
// ends), events lie inside the input, nothing follows a fatal error but the
// end, and attribute lookups and reference resolution give valid UTF-8.
void check_xml_input(std::span<const uint8_t> data);

// The input as a zip archive: the central directory is walked and the
// first entries are located and decompressed. Checks: a successful read has
// exactly the declared size and CRC-32; finding an entry by its name finds
// an entry of that name.
void check_zip_input(std::span<const uint8_t> data);

// The input as a raw Deflate64 stream, decoded within a small limit.
// Checks: the output never passes the limit, and decoding with a smaller
// limit gives a prefix of the same bytes.
void check_deflate64_input(std::span<const uint8_t> data);

// The input as the parts of a workbook, separated by the line "\n--\n":
// "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
// then worksheets "xl/worksheets/sheet1.xml", "sheet2.xml", ...; every
// sheet's text is made within a small limit. Checks: cells come sorted and
// unique, a sheet's text ends with "\n\n" and stays within the limit, and
// the first 8 bytes read as a number format to a text that reads back as
// the same number.
void check_xlsx_input(std::span<const uint8_t> data);

// The input as the bytes of a plain-text file. Checks: the decoded text is
// valid UTF-8, and valid UTF-8 input without a byte-order mark comes back
// unchanged.
void check_charset_input(std::span<const uint8_t> data);

}  // namespace nimbat::zhextractor
