/*
 * Builds the errors that extractors return, each a display text plus an optional cause passed
 * through unchanged. Most texts come as a Chinese/English pair from which `bilingual` picks one
 * when the error is made, so a later language switch leaves existing errors as they were.
 */
#include "src/zhextractor/extraction_error.h"

#include <fmt/format.h>

#include "src/main/ui_state.h"
#include "src/zhextractor/limits.h"

namespace nimbat::zhextractor {

ExtractionError ExtractionError::bilingual(std::string_view zh, std::string_view en,
                                           std::optional<std::string> cause) {
  // The chosen view is copied into an owned string, so the temporaries that `text_too_large_error`
  // formats may die after the call.
  return ExtractionError(std::string(ui_is_english() ? en : zh), std::move(cause));
}

ExtractionError read_failed_error(std::optional<std::string> cause) {
  return ExtractionError::bilingual("读取文件失败", "Failed to read file", std::move(cause));
}

ExtractionError markdown_error(std::optional<std::string> cause) {
  return ExtractionError::bilingual("提取Markdown文本失败", "Failed to extract Markdown text", std::move(cause));
}

ExtractionError pdf_open_error(std::string_view shown_path, std::optional<std::string> cause) {
  // This text has no English member: it reads the same in both languages.
  return ExtractionError(fmt::format("打开 PDF 失败: {}", shown_path), std::move(cause));
}

ExtractionError text_too_large_error() {
  return ExtractionError::bilingual(fmt::format("提取的文本超过 {} MiB 的上限", kMaxTextBytes >> 20),
                                    fmt::format("Extracted text exceeds the {} MiB limit", kMaxTextBytes >> 20));
}

}  // namespace nimbat::zhextractor
