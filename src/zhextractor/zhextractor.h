// Text extraction: one document on disk to one plain UTF-8 text, by the
// file's extension. Plain text in any encoding, Word (docx and legacy doc),
// PowerPoint (pptx), Excel (xlsx), Markdown, HTML and PDF (through the PDF
// library binding of src/main).
//
// Includes the engine's result type, the application's logging, language
// byte and PDF binding. Every function may be called from any thread, several
// at once, also on the same file: nothing is shared between calls but the
// PDF library, whose calls are serialised by its process-wide lock. Files are
// opened for reading only.
//
// Files are opened by their path as the file system gives it (any bytes);
// the path appears in log records and error texts as text, with what is not
// valid UTF-8 replaced by U+FFFD.
//
// Every extraction is bounded (see limits.h): a file, a decompressed part or
// a text beyond its limit ends as an extraction error, never as exhausted
// memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/zhextractor/extraction_error.h"

struct cmark_node;

namespace nimbat::zhextractor {

// The whole text of the file, by its extension; the failure of its reader.
Extracted<std::string> extract_text(const std::filesystem::path& path);

// Reads the page texts of a PDF, as extract_pdf_text does.
using PdfPagesReader = std::function<Extracted<std::vector<std::string>>(const std::filesystem::path&)>;
// The same, with the pages of a PDF read by `read_pdf_pages` (a helper
// process, see pdf_helper.h).
Extracted<std::string> extract_text(const std::filesystem::path& path, const PdfPagesReader& read_pdf_pages);

// Any encoding: byte-order mark, then valid UTF-8, then the detected legacy
// encoding; undecodable bytes never fail (see charset.h).
Extracted<std::string> read_text_file(const std::filesystem::path& path);

// The error of an extraction of `path` given up after `limit`: the display
// text its reader gives a file it cannot read ("打开 PDF 失败: {path}" for
// PDF, "提取Markdown文本失败" for Markdown, "读取文件失败" for the rest),
// the limit as its cause.
ExtractionError timed_out_error(const std::filesystem::path& path, std::chrono::milliseconds limit);

// Office lock files ("~$Report.docx"): name begins "~$" and the lower-cased
// extension is doc, docx, ppt, pptx, xls or xlsx.
bool is_office_temp_file(const std::filesystem::path& path);
// The paragraph-break test applied to each text run of a Word document.
bool breaks_paragraph(std::string_view run);

// Word and PowerPoint text: a line per paragraph and per table row, its
// runs separated by spaces, references decoded (see OfficeTextLayout); a
// blank line after each slide.
Extracted<std::string> extract_docx(const std::filesystem::path& path);
Extracted<std::string> extract_pptx(const std::filesystem::path& path);
// A line per row of each sheet's cell range, a blank line after each sheet.
Extracted<std::string> extract_xlsx(const std::filesystem::path& path);
// Legacy binary Word files: the printable ASCII words of the bytes.
Extracted<std::string> extract_doc(const std::filesystem::path& path);

Extracted<std::string> extract_markdown(const std::filesystem::path& path);
// At least the number of nodes the Markdown parser builds for `text`; a
// document above kMaxMarkdownNodes is taken as plain text.
size_t markdown_node_bound(std::string_view text);

// Where a piece of a text made from parsed Markdown comes from: the text's
// bytes [text_begin, text_begin + length) are the literal of the node that
// the parser places from line start_line, column start_column to line
// end_line, column end_column of the source (1-based; columns count bytes,
// both ends included; lines end at LF, CR LF or CR). A node the parser
// placed nowhere has line 0.
struct MarkdownPiece {
  uint64_t text_begin = 0;
  uint64_t length = 0;
  int start_line = 0;
  int start_column = 0;
  int end_line = 0;
  int end_column = 0;
  bool operator==(const MarkdownPiece&) const = default;
};
MarkdownPiece markdown_piece(cmark_node* node, uint64_t text_begin, uint64_t length);

// The text extract_markdown makes of a file's bytes, and where each piece
// of it comes from.
struct MarkdownText {
  std::string text;
  // In text order; empty when `verbatim`.
  std::vector<MarkdownPiece> pieces;
  // Too much to parse: the text is the bytes themselves.
  bool verbatim = false;
};
Extracted<MarkdownText> markdown_text_with_pieces(std::string_view bytes);
// Tags blanked to single spaces, six entities replaced; cannot fail.
std::string strip_html(std::string_view text);
// One text per page, in page order; `stop` as extract_pdf_pages takes it.
Extracted<std::vector<std::string>> extract_pdf_text(const std::filesystem::path& path, std::stop_token stop = {});

}  // namespace nimbat::zhextractor
