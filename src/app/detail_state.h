// The main window's state of the detail pane: the detail of the selected
// hit and the PDF page on screen.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "src/docview/detail_view.h"
#include "src/docview/pdf_render.h"

namespace nimbat {

namespace detail_state {
struct Idle {};
// The file's bytes (see DetailView::path_bytes) stay with the detail while
// it is read and when its text could not be had: the file itself may still
// open in its own application.
struct Loading {
  std::string path_bytes;
};
struct Loaded {
  docview::DetailView view;
};
struct Failed {
  std::string message;
  // Empty when no file is known.
  std::string path_bytes;
};
}  // namespace detail_state
using DetailState = std::variant<detail_state::Idle, detail_state::Loading, detail_state::Loaded, detail_state::Failed>;

// A page of a document: (path, page index).
using PageMark = std::pair<std::string, uint64_t>;

// A rendered PDF page uploaded as a texture; the texture is released with
// it. Without a GL context (tests) nothing is uploaded and the id is 0.
class PdfPageTexture {
 public:
  PdfPageTexture(const docview::PdfImage& image, std::string path, uint64_t page, int32_t requested_width);
  PdfPageTexture(PdfPageTexture&& other) noexcept;
  PdfPageTexture& operator=(PdfPageTexture&& other) noexcept;
  PdfPageTexture(const PdfPageTexture&) = delete;
  PdfPageTexture& operator=(const PdfPageTexture&) = delete;
  ~PdfPageTexture();

  unsigned texture() const { return texture_; }
  const std::string& path() const { return path_; }
  uint64_t page() const { return page_; }
  // The width asked for by the request that produced it.
  int32_t requested_width() const { return requested_width_; }
  // Image height / image width (1 when the width is 0).
  float ratio() const { return ratio_; }
  bool shows(const std::string& path, uint64_t page) const { return path_ == path && page_ == page; }

 private:
  unsigned texture_ = 0;
  std::string path_;
  uint64_t page_ = 0;
  int32_t requested_width_ = 0;
  float ratio_ = 1;
};

// The GPU's largest texture side, 0 without a GL context.
int32_t query_max_texture_size();

}  // namespace nimbat
