// Export of the result list to a file the user names: a text report (TXT)
// or a table for spreadsheets (CSV, UTF-8 with a byte-order mark). Every
// line ends with a single LF.
//
// Relevance is the score over the list's greatest score, in percent, and
// the export writes it and the score rounded to the nearest, ties to even,
// from the exact value of the single-precision number (the badge on screen
// rounds halves away from zero instead).
//
// A CSV cell of text that begins with "=", "+", "-", "@", a tab or a
// carriage return would be read by a spreadsheet as a formula; such a cell
// is written with a leading apostrophe, which spreadsheets take as "this is
// text", so the value stays readable and inert.
//
// A path is written as the text shown for it; a path that is not valid
// UTF-8 (a name from another system's encoding) is shown with U+FFFD, which
// names no file, so it is written as its "file://" URI instead, the one
// Open File hands to the desktop: every byte but letters, digits and
// "/-._~" percent-escaped, which decodes back to the path's bytes.
//
// The save dialog is the `zenity` program, started with an argument vector
// and waited for on the UI thread, as the folder picker is.
//
// Includes the search service's hit. The content builders are pure; the
// dialog and the write run on the UI thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/searcher/search.h"

namespace nimbat::app {

enum class ExportFormat : uint8_t { kTxt = 0, kCsv = 1 };

std::string_view export_extension(ExportFormat format);

// The file's bytes, texts in the language in force; `exported_at` is the
// report's time line ("%Y-%m-%d %H:%M:%S").
std::string export_content(const std::vector<SearchHit>& hits, std::string_view query, ExportFormat format,
                           std::string_view exported_at);

// The Path column and line of a hit: its path, or its URI when the path is
// not UTF-8.
std::string exported_path(const SearchHit& hit);

// One CSV cell: quoted when it holds a comma, a double quote, an LF or a CR
// (double quotes doubled).
std::string csv_cell(std::string_view value);
// A CSV cell of text from outside the program (names, paths, snippets):
// neutralised when it would start a formula, then quoted as csv_cell.
std::string csv_text_cell(std::string_view value);

// "search_results_20250102_030405.csv" (the stem in the language in force)
// for the local time `now`.
std::string default_export_name(ExportFormat format, time_t now);

// "%Y-%m-%d %H:%M:%S" of the local time `now`.
std::string export_time_text(time_t now);

// The save dialog: the chosen path, with the format's extension added when
// the name has none; nothing when cancelled or when no dialog could be
// shown.
std::optional<std::string> ask_export_path(ExportFormat format, const std::string& default_name);

}  // namespace nimbat::app
