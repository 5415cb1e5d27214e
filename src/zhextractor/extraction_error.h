// The failure value of every text extractor: a display text, picked from a
// Chinese/English pair by the interface language at the moment the error is
// made, and an optional lower-level cause kept for diagnostics only.
//
// Includes nothing of the application but the language byte. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/result.h"

namespace nimbat::zhextractor {

class ExtractionError {
 public:
  explicit ExtractionError(std::string text, std::optional<std::string> cause = std::nullopt)
      : text_(std::move(text)), cause_(std::move(cause)) {}

  // The English member when the interface is English, else the Chinese one.
  static ExtractionError bilingual(std::string_view zh, std::string_view en,
                                   std::optional<std::string> cause = std::nullopt);

  // What callers show or log.
  const std::string& text() const { return text_; }
  // Never printed by callers.
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  std::string text_;
  std::optional<std::string> cause_;
};

// "读取文件失败" / "Failed to read file".
ExtractionError read_failed_error(std::optional<std::string> cause);
// The error for a document whose text outgrows kMaxTextBytes.
ExtractionError text_too_large_error();
// "提取Markdown文本失败" / "Failed to extract Markdown text".
ExtractionError markdown_error(std::optional<std::string> cause);
// "打开 PDF 失败: {path}", the same in both languages.
ExtractionError pdf_open_error(std::string_view shown_path, std::optional<std::string> cause);

template <class T>
using Extracted = quillon::Result<T, ExtractionError>;

}  // namespace nimbat::zhextractor
