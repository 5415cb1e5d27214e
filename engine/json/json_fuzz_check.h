// The one code path arbitrary bytes take through the JSON reader, shared by
// the libFuzzer target and the test that replays the fuzz corpus, so a corpus
// file that once found a fault keeps exercising exactly what the fuzzer ran.
//
// Besides memory safety it checks three properties that must hold for any
// input, and aborts the process when one fails:
//   - a value that reads in full (capture_value) also skips, to the same text;
//   - a value that reads in full can be copied through the writer, and the
//     copy reads back to the identical copy, in both layouts;
//   - the record helpers never fail without a message or leave an error
//     unplaced.
#pragma once

#include <string_view>

namespace quillon {

void check_json_input(std::string_view text);

}  // namespace quillon
