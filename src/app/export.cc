/*
 * Builds the text report and the CSV table from a list of hits, and asks for the file to save to.
 * export_content picks one of two builders, and both take their figures from numbers_of, which
 * needs the whole list first because relevance is measured against the best score. In the CSV,
 * text that comes from the hits passes through csv_text_cell, while values the program formats
 * itself pass through csv_cell. Nothing here writes the file: the content and the chosen path go
 * back to the caller.
 */
#include "src/app/export.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/common/utf8.h"
#include "src/app/folder_picker.h"
#include "src/app/launcher.h"
#include "src/app/search_texts.h"
#include "src/app/texts.h"

namespace nimbat::app {

namespace {

size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = quillon::decode_utf8(text, i, &cp);
    // A byte that does not decode counts as one character, so the loop moves forward on broken
    // UTF-8 too.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Fixed-point text of `value` with `decimals` decimals, rounded from its
// exact binary value to the nearest, ties to even (the C library's
// conversion does exactly that).
std::string fixed(double value, int decimals) {
  // The C library may print "nan" or "-nan"; this keeps one spelling.
  if (std::isnan(value)) return "NaN";
  // The largest double has 309 digits before the point, so 512 bytes are ample for the 0 or 4
  // decimals used here.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

struct Numbers {
  std::string relevance;  // no decimals
  std::string score;      // four decimals
};

std::vector<Numbers> numbers_of(const std::vector<SearchHit>& hits) {
  // Starting at 0 means that a list without a positive score keeps `top` at 0, and every relevance
  // is then "0" with no division made.
  float top = 0;
  for (const SearchHit& hit : hits) {
    if (!std::isnan(hit.score) && hit.score > top) top = hit.score;
  }
  std::vector<Numbers> out;
  out.reserve(hits.size());
  for (const SearchHit& hit : hits) {
    float relevance = 0;
    if (top > 0) {
      // With scores 8 and 5 the second ratio is 0.625, which makes 62.5 percent and prints as
      // "62", the even neighbour. A negative score is clamped to 0.
      const float ratio = hit.score / top;
      // A score that is no number has no relevance.
      relevance = std::isnan(ratio) ? 0.f : std::clamp(ratio, 0.f, 1.f) * 100.f;
    }
    out.push_back(Numbers{fixed(relevance, 0), fixed(hit.score, 4)});
  }
  return out;
}

std::string local_time_text(time_t now, const char* format) {
  struct tm local {};
  char buffer[64];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the plain
  // count of seconds is returned instead.
  if (::localtime_r(&now, &local) == nullptr || std::strftime(buffer, sizeof buffer, format, &local) == 0) {
    return std::to_string(static_cast<long long>(now));
  }
  return buffer;
}

std::string txt_content(const std::vector<SearchHit>& hits, std::string_view query, std::string_view exported_at) {
  const std::vector<Numbers> numbers = numbers_of(hits);
  std::string out;
  const std::string rule = repeat("═", 44);
  const std::string_view title = text::kExportTitle.get();
  const size_t title_chars = count_chars(title);
  // Centres the title in 46 columns: a title of 11 characters gets 17 spaces before and 18 after.
  // The test for 46 or more keeps the unsigned subtraction from wrapping round.
  const size_t before = title_chars >= 46 ? 0 : (46 - title_chars) / 2;
  const size_t after = title_chars >= 46 ? 0 : 46 - title_chars - before;
  auto line = [&](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  auto labelled = [&](const TextPair& label, std::string_view value) {
    out.append(label.get());
    out.append(": ");
    out.append(value);
    out.push_back('\n');
  };
  line(rule);
  line(std::string(before, ' ') + std::string(title) + std::string(after, ' '));
  line(rule);
  labelled(text::kExportQuery, query);
  labelled(text::kExportedAt, exported_at);
  labelled(text::kExportTotal, std::to_string(hits.size()));
  line("");
  const std::string thin = repeat("─", 42);
  for (size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& hit = hits[i];
    line(thin);
    labelled(text::kExportNumber, std::to_string(i + 1));
    labelled(text::kExportFilename, hit.filename);
    labelled(text::kExportFileType, hit.file_type);
    labelled(text::kExportSize, format_size(hit.file_size));
    labelled(text::kExportRelevance, numbers[i].relevance + "% (score " + numbers[i].score + ")");
    labelled(text::kExportPath, exported_path(hit));
    labelled(text::kExportSnippet, "");
    line(hit.snippet);
    line("");
  }
  return out;
}

std::string csv_content(const std::vector<SearchHit>& hits) {
  const std::vector<Numbers> numbers = numbers_of(hits);
  // The UTF-8 byte-order mark, by which spreadsheet programs tell UTF-8 from a local code page.
  std::string out = "\xEF\xBB\xBF";
  const TextPair* headers[] = {&text::kExportNumber, &text::kExportFilename, &text::kExportFileType,
                               &text::kExportPath,   &text::kExportSize,     &text::kExportRelevanceColumn};
  // The headings are written without quoting, so their texts must hold no comma, quote or line
  // break. Their order must match the cells of the rows below.
  for (const TextPair* header : headers) {
    out.append(header->get());
    out.push_back(',');
  }
  out.append("score,");
  out.append(text::kExportSnippet.get());
  out.push_back('\n');
  for (size_t i = 0; i < hits.size(); ++i) {
    const SearchHit& hit = hits[i];
    out.append(std::to_string(i + 1));
    out.push_back(',');
    out.append(csv_text_cell(hit.filename));
    out.push_back(',');
    out.append(csv_text_cell(hit.file_type));
    out.push_back(',');
    out.append(csv_text_cell(exported_path(hit)));
    out.push_back(',');
    // Size, relevance and score are formatted by the program and skip the formula guard: a score
    // of -0.5000 stays a number instead of gaining an apostrophe.
    out.append(csv_cell(format_size(hit.file_size)));
    out.push_back(',');
    out.append(csv_cell(numbers[i].relevance + "%"));
    out.push_back(',');
    out.append(csv_cell(numbers[i].score));
    out.push_back(',');
    out.append(csv_text_cell(hit.snippet));
    out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string exported_path(const SearchHit& hit) {
  // A hit without raw bytes has nothing to build a URI from, so its shown path is used.
  if (hit.path_bytes.empty() || quillon::is_valid_utf8(hit.path_bytes)) return hit.path;
  return document_uri(hit.path_bytes);
}

std::string_view export_extension(ExportFormat format) { return format == ExportFormat::kCsv ? "csv" : "txt"; }

std::string csv_cell(std::string_view value) {
  // A value without special characters goes out unchanged; a"b becomes "a""b".
  if (value.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string csv_text_cell(std::string_view value) {
  // The apostrophe is added before quoting so that it lands inside the quotes: =1,2 becomes
  // "'=1,2". Put in front of the opening quote, it would break the cell at the comma.
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
    return csv_cell("'" + std::string(value));
  }
  return csv_cell(value);
}

std::string export_content(const std::vector<SearchHit>& hits, std::string_view query, ExportFormat format,
                           std::string_view exported_at) {
  return format == ExportFormat::kCsv ? csv_content(hits) : txt_content(hits, query, exported_at);
}

std::string default_export_name(ExportFormat format, time_t now) {
  return std::string(text::kExportStem.get()) + "_" + local_time_text(now, "%Y%m%d_%H%M%S") + "." +
         std::string(export_extension(format));
}

std::string export_time_text(time_t now) { return local_time_text(now, "%Y-%m-%d %H:%M:%S"); }

std::optional<std::string> ask_export_path(ExportFormat format, const std::string& default_name) {
  const std::string extension(export_extension(format));
  const TextPair& filter = format == ExportFormat::kCsv ? text::kCsvFilesFilter : text::kTextFilesFilter;
  auto output = run_for_output({"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                "--title=" + std::string(text::kExportDialogTitle.get()),
                                "--filename=" + default_name,
                                "--file-filter=" + std::string(filter.get()) + " | *." + extension});
  if (!output) return std::nullopt;
  // zenity ends its output with a newline. Just one is removed, so a file name that itself ends in
  // a newline survives.
  if (output->ends_with('\n')) output->pop_back();
  if (output->empty()) return std::nullopt;
  // "report" becomes "report.csv" for a CSV export, while "report.v2" already has an extension and
  // is left as it is.
  if (std::filesystem::path(*output).extension().empty()) *output += "." + extension;
  return output;
}

}  // namespace nimbat::app
