// The code path arbitrary bytes take through the ".fast" reader, shared by
// the libFuzzer target and the test that replays its corpus, so a corpus
// file that once found a fault keeps exercising exactly what the fuzzer ran.
// Besides memory safety it checks properties that must hold for any input,
// and aborts the process when one fails.
#pragma once

#include <cstdint>
#include <span>

namespace quillon {

// The input is a whole ".fast" file (without the common footer). It is
// opened, every column is listed and opened, and each opened column is read
// the way a search reads it: document counts, the values of a sample of
// rows and of a sample of value positions, range searches over several
// value ranges and document windows (some reaching past the last document),
// its minimum and maximum and, for str and bytes columns, terms by ordinal.
// Columns are also looked up by name.
//
// Checks: every failure is DataCorruption or IoError; batch reads of values
// agree with reading them one by one; the values of a row start with its
// first value; range searches keep what the caller's vector held and append
// distinct ascending documents inside the window; a term is found only for
// an ordinal below the term count.
//
// A damaged count can claim billions of rows or values in a few bytes, so
// the rows sampled and the value positions a range search may scan are
// bounded here, not in the reader.
void check_columnar_input(std::span<const uint8_t> data);

}  // namespace quillon
