// The Excel reader: every sheet's cell range as text.
#include <fmt/format.h>

#include "src/main/logging.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/office_common.h"
#include "src/zhextractor/xlsx_workbook.h"
#include "src/zhextractor/zhextractor.h"
#include "src/zhextractor/zip_archive.h"

namespace nimbat::zhextractor {

namespace {

// Hands the workbook its parts out of the zip archive, which is held by reference and must outlive
// this object.
class ZipPartSource : public PartSource {
 public:
  explicit ZipPartSource(ZipArchive& archive) : archive_(archive) {}
  quillon::Result<std::optional<std::string>, SheetError> read_part(std::string_view name) override {
    auto part = archive_.read(name);
    if (part.ok()) return std::optional<std::string>(std::move(*part));
    // An absent part is a success without a value, so a workbook can do without shared strings
    // while required_part still refuses a missing sheet.
    if (part.error().kind == ZipError::Kind::kNotFound) return std::optional<std::string>();
    return SheetError{zip_error_text(part.error())};
  }

 private:
  ZipArchive& archive_;
};

ExtractionError spreadsheet_error(const SheetError& error) { return ExtractionError("Xlsx error: " + error.message); }

}  // namespace

Extracted<std::string> extract_xlsx(std::string_view path) {
  logging::info(logging::kTargetZhExtractor, "Parsing Excel Spreadsheet: {}...", path);
  auto archive_bytes = open_office_file(path, "Xlsx error: I/O error: ");
  if (!archive_bytes.ok()) return std::move(archive_bytes).error();
  auto archive = ZipArchive::open(*archive_bytes);
  if (!archive.ok()) return spreadsheet_error(SheetError{zip_error_text(archive.error())});
  // The workbook keeps a pointer to this source and reads each sheet through it in the loop below.
  ZipPartSource source(*archive);
  auto workbook = XlsxWorkbook::open(source);
  if (!workbook.ok()) return spreadsheet_error(workbook.error());
  std::string out;
  // The sheets share one string, so kMaxTextBytes is measured against the text of the whole
  // workbook. One failing sheet fails the file, and the text gathered so far is dropped.
  for (size_t i = 0; i < workbook->sheets().size(); ++i) {
    if (auto appended = workbook->append_sheet_text(i, out, kMaxTextBytes); !appended.ok()) {
      return spreadsheet_error(appended.error());
    }
  }
  return out;
}

}  // namespace nimbat::zhextractor
