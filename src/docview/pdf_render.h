// One PDF page rendered to an RGBA image through the PDF library, on a
// thread of its own, for the page view of the detail pane.
//
// The page is drawn at a width that follows the pane (clamped to 480 ...
// 2,400 pixels) onto a white BGRA bitmap and converted to RGBA. A page so
// tall that its image would exceed the GPU's largest texture is drawn
// smaller, to fit: such an image could not be uploaded at all.
//
// Includes the PDF library binding and channels. `render_pdf_page` runs on
// its own thread; every library call holds the process-wide PDF lock for that
// call. The geometry helpers are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/result.h"
#include "src/main/pdf_library.h"

namespace nimbat::docview {

inline constexpr int32_t kMinRenderWidth = 480;
inline constexpr int32_t kMaxRenderWidth = 2400;

struct PdfImage {
  std::vector<uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PdfPageReply {
  std::string path;
  uint64_t page = 0;
  // As requested (not clamped).
  int32_t width = 0;
  // The image, or the error text (both languages in one text).
  std::variant<PdfImage, std::string> result;
};

struct PdfPageRequest {
  quillon::Sender<PdfPageReply> reply;
  std::string path;
  std::function<void()> repaint;
  uint64_t page = 0;
  // Wanted image width in physical pixels.
  int32_t width = 0;
  // The GPU's largest texture side; 0 when unknown (no limit).
  int32_t max_texture_size = 0;
};

// A page box in points, as the library's box getters give it.
struct PageBox {
  float left = 0, bottom = 0, right = 0, top = 0;
};

// The wanted width clamped to 480 ... 2,400.
int32_t clamp_render_width(int32_t width);

// Whether a page rendered for `rendered` pixels may stand for `wanted`: it
// differs by at most a third of the rendered width (so small resizes of the
// pane do not render again).
bool rendered_width_fits(int32_t rendered, int32_t wanted);

// Width and height of the page as shown: the box's extents, swapped for a
// rotation of 1 or 3 (90° or 270°).
struct PageExtent {
  double width = 0;
  double height = 0;
};
PageExtent rotated_extent(const PageBox& box, int rotation);

// The truncation of `value` to a signed 32-bit integer: not a number gives
// 0, values beyond the range its nearest end.
int32_t saturating_i32(double value);

// The bitmap size and scale for drawing `extent` at `width` pixels:
// scale = width / extent width, height = extent height × scale truncated.
// When a side would exceed `max_texture_size` (> 0), the scale shrinks so
// that both sides fit.
struct RenderSize {
  int32_t width = 0;
  int32_t height = 0;
  double scale = 0;
};
RenderSize render_size(PageExtent extent, int32_t width, int32_t max_texture_size);

// A library bitmap's buffer (`stride` bytes a row, `height` rows) as RGBA:
// format 4 (BGRA) swaps blue and red, 1 (grey) and 2 (BGR) become opaque.
quillon::Result<PdfImage, std::string> bitmap_to_rgba(const uint8_t* buffer, int32_t stride, int32_t width,
                                                     int32_t height, int format);

// Renders page min(page, count - 1) of the PDF at `path`.
quillon::Result<PdfImage, std::string> render_page_image(const PdfLibrary& pdf, const std::filesystem::path& path,
                                                        uint64_t page, int32_t width, int32_t max_texture_size);

// The render thread's body: renders with the process's library, sends one
// reply (a send nobody takes is dropped), then asks for a repaint.
void render_pdf_page(PdfPageRequest request);

}  // namespace nimbat::docview
