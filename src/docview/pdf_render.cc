/*
 * Draws one PDF page through PDFium and returns it as tightly packed RGBA pixels. render_pdf_page
 * answers a request: it gets the process's library, runs render_page_image and sends back the
 * image or an error text before it asks for a repaint. render_page_image opens file, document and
 * page, works out the extent of the page as shown, lets render_size turn that into pixels, draws
 * onto a bitmap and hands the buffer to bitmap_to_rgba. The handles sit in guards declared in
 * opening order, so an early return releases them in reverse.
 */
#include "src/docview/pdf_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

#include "src/zhextractor/file_read.h"
#include "src/zhextractor/pdf_text.h"

namespace nimbat::docview {

namespace {

// Call it directly after the library call that failed: PDFium keeps one last error code, and a
// further call may replace it.
std::string library_error(const PdfLibrary& pdf, std::string_view what) {
  const unsigned long code = pdf.call(&PdfiumFunctions::FPDF_GetLastError);
  return fmt::format("PDFium: {} (error {}: {})", what, code, zhextractor::pdfium_error_name(code));
}

// Owns a library handle and passes it to `close` at the end of the scope. The handle types are
// pointers, so the pointer is stripped to get unique_ptr's element type.
template <class Handle, class Close>
auto guarded(Handle handle, Close close) {
  return std::unique_ptr<std::remove_pointer_t<Handle>, Close>(handle, close);
}

}  // namespace

int32_t clamp_render_width(int32_t width) { return std::clamp(width, kMinRenderWidth, kMaxRenderWidth); }

bool rendered_width_fits(int32_t rendered, int32_t wanted) {
  // Widened to 64 bits so that the difference of two extreme widths cannot overflow. The division
  // truncates: 900 rendered allows 300 either way, so 600 to 1,200 fit. A rendered width of 0 fits
  // nothing, not even 0.
  return rendered > 0 && std::abs(static_cast<int64_t>(wanted) - rendered) <= rendered / 3;
}

// The box values are converted to double before subtracting, which keeps the difference from being
// rounded to float. A 612 × 792 box with rotation 1 becomes 792 × 612.
PageExtent rotated_extent(const PageBox& box, int rotation) {
  if (rotation == 1 || rotation == 3) {
    return {static_cast<double>(box.top) - box.bottom, static_cast<double>(box.right) - box.left};
  }
  return {static_cast<double>(box.right) - box.left, static_cast<double>(box.top) - box.bottom};
}

int32_t saturating_i32(double value) {
  // Tested first because each comparison with NaN is false; it would otherwise reach the cast,
  // which is undefined for it as for values out of range.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

RenderSize render_size(PageExtent extent, int32_t width, int32_t max_texture_size) {
  RenderSize size;
  size.width = width;
  // An extent of width 0 makes the scale infinite; the height then saturates at the largest 32-bit
  // value and does not reach an undefined cast.
  size.scale = static_cast<double>(width) / extent.width;
  size.height = saturating_i32(extent.height * size.scale);
  if (max_texture_size > 0 && (size.height > max_texture_size || size.width > max_texture_size)) {
    const double limit = max_texture_size;
    // Taking the smallest of the three scales makes both sides fit and keeps the proportions. For
    // 100 × 20,000 points and a limit of 16,384 the height decides: 16384 / 20000 = 0.8192, giving
    // 81 × 16,384 pixels.
    size.scale = std::min(size.scale, std::min(limit / extent.width, limit / extent.height));
    // The clamp holds the limit even if rounding in the product lands just above it.
    size.width = std::clamp(saturating_i32(extent.width * size.scale), 0, max_texture_size);
    size.height = std::clamp(saturating_i32(extent.height * size.scale), 0, max_texture_size);
  }
  return size;
}

quillon::Result<PdfImage, std::string> bitmap_to_rgba(const uint8_t* buffer, int32_t stride, int32_t width,
                                                     int32_t height, int format) {
  int bytes_per_pixel = 0;
  switch (format) {
    case 4: bytes_per_pixel = 4; break;
    case 2: bytes_per_pixel = 3; break;
    case 1: bytes_per_pixel = 1; break;
    default: return fmt::format("PDFium: unsupported bitmap format {}", format);
  }
  // Past this check the signed sizes are not negative, so the casts to size_t below keep their
  // values.
  if (!buffer || stride < 0 || width < 1 || height < 1) return std::string("PDFium: the bitmap has no pixels");
  // Rounded down to whole pixels, so no read passes the end of a row. With a stride of 12, 4 bytes
  // a pixel and a width of 2 there are 3 pixels a row, of which 2 are kept.
  const size_t pixels_per_row = static_cast<size_t>(stride) / bytes_per_pixel;
  const size_t wanted_row = static_cast<size_t>(width) * 4;
  // Rows are converted whole, then cut to the image's width when the
  // library pads them.
  const size_t kept_row = std::min(pixels_per_row * 4, wanted_row);
  PdfImage image;
  image.rgba.reserve(kept_row * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = buffer + static_cast<size_t>(y) * static_cast<size_t>(stride);
    for (size_t x = 0; x * 4 < kept_row; ++x) {
      const uint8_t* p = row + x * bytes_per_pixel;
      switch (format) {
        // Blue comes first in memory, so bytes 2, 1, 0 give red, green, blue; the alpha byte stays
        // in place.
        case 4: image.rgba.insert(image.rgba.end(), {p[2], p[1], p[0], p[3]}); break;
        case 2: image.rgba.insert(image.rgba.end(), {p[2], p[1], p[0], 255}); break;
        default: image.rgba.insert(image.rgba.end(), {p[0], p[0], p[0], 255}); break;
      }
    }
  }
  const size_t expected = wanted_row * static_cast<size_t>(height);
  // Differs when the stride holds fewer pixels than the width: the rows come out short and the
  // image would be skewed.
  if (image.rgba.size() != expected) {
    return fmt::format("PDF 位图缓冲区尺寸异常 / unexpected PDF bitmap size: {} != {}", image.rgba.size(), expected);
  }
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  return image;
}

quillon::Result<PdfImage, std::string> render_page_image(const PdfLibrary& pdf, const std::filesystem::path& path,
                                                        uint64_t page, int32_t width, int32_t max_texture_size) {
  const int32_t target = clamp_render_width(width);
  // The library reads the file through the block reader while the document
  // is open, so the file stays open as long as the document.
  auto file = zhextractor::RegularFile::open(path, UINT64_MAX);
  if (!file.ok()) return fmt::format("PDFium: {}", file.error().io.to_string());
  // `access` keeps the address of this local for the read callback. Both are declared before the
  // document guard and so outlive the document.
  int fd = file->fd();
  pdfium::FPDF_FILEACCESS access{static_cast<unsigned long>(file->size()), zhextractor::pdf_read_block, &fd};
  pdfium::FPDF_DOCUMENT raw_document = pdf.call(&PdfiumFunctions::FPDF_LoadCustomDocument, &access, "");
  if (!raw_document) return library_error(pdf, "the document could not be opened");
  auto document = guarded(raw_document, [&pdf](pdfium::FPDF_DOCUMENT d) {
    pdf.call(&PdfiumFunctions::FPDF_CloseDocument, d);
  });

  const int count = pdf.call(&PdfiumFunctions::FPDF_GetPageCount, document.get());
  if (count <= 0) return std::string("PDF 无页面 / PDF has no pages");
  // Compared as 64-bit values before narrowing, so a huge page number ends at the last page and
  // does not wrap. The count is at least 1 here, so the subtraction cannot underflow.
  const int index = static_cast<int>(std::min<uint64_t>(page, static_cast<uint64_t>(count) - 1));
  pdfium::FPDF_PAGE raw_page = pdf.call(&PdfiumFunctions::FPDF_LoadPage, document.get(), index);
  if (!raw_page) return library_error(pdf, fmt::format("page {} could not be loaded", index + 1));
  auto page_handle = guarded(raw_page, [&pdf](pdfium::FPDF_PAGE p) { pdf.call(&PdfiumFunctions::FPDF_ClosePage, p); });

  // The getters fill left, bottom, right, top.
  PageBox box;
  bool found = false;
  // The first box the page has wins: crop, then trim, then media.
  for (auto getter : {&PdfiumFunctions::FPDFPage_GetCropBox, &PdfiumFunctions::FPDFPage_GetTrimBox,
                      &PdfiumFunctions::FPDFPage_GetMediaBox}) {
    if (pdf.call(getter, page_handle.get(), &box.left, &box.bottom, &box.right, &box.top)) {
      found = true;
      break;
    }
  }
  PageExtent extent;
  if (found) {
    // The box is stored unrotated, so the page's rotation is applied here, unlike in the fallback
    // below.
    extent = rotated_extent(box, pdf.call(&PdfiumFunctions::FPDFPage_GetRotation, page_handle.get()));
  } else {
    // The page keeps no box of its own but inherits one from the page
    // tree (as every page written by xdvipdfmx does), which only the
    // library's page size takes into account; that size is the page as
    // shown, rotated already.
    extent = {pdf.call(&PdfiumFunctions::FPDF_GetPageWidthF, page_handle.get()),
              pdf.call(&PdfiumFunctions::FPDF_GetPageHeightF, page_handle.get())};
    // Written as a negated test so that NaN is refused along with zero and negative sizes.
    if (!(extent.width > 0 && extent.height > 0)) {
      return std::string("PDFium: the page has no crop, trim or media box");
    }
  }
  const RenderSize size = render_size(extent, target, max_texture_size);

  // With a null buffer and a stride of 0 the library allocates the pixels itself, and
  // FPDFBitmap_Destroy frees them.
  pdfium::FPDF_BITMAP raw_bitmap =
      pdf.call(&PdfiumFunctions::FPDFBitmap_CreateEx, size.width, size.height, pdfium::kBitmapBgra, nullptr, 0);
  if (!raw_bitmap) {
    return fmt::format("PDFium: a {} × {} bitmap could not be created", size.width, size.height);
  }
  auto bitmap = guarded(raw_bitmap, [&pdf](pdfium::FPDF_BITMAP b) { pdf.call(&PdfiumFunctions::FPDFBitmap_Destroy, b); });
  const int bitmap_width = pdf.call(&PdfiumFunctions::FPDFBitmap_GetWidth, bitmap.get());
  const int bitmap_height = pdf.call(&PdfiumFunctions::FPDFBitmap_GetHeight, bitmap.get());
  // Opaque white paper has to be laid down before drawing, because the page paints just its own
  // content.
  if (!pdf.call(&PdfiumFunctions::FPDFBitmap_FillRect, bitmap.get(), 0, 0, bitmap_width, bitmap_height,
                0xFFFFFFFFul)) {
    return std::string("PDFium: the bitmap could not be filled");
  }
  const float scale = static_cast<float>(size.scale);
  // Scaling only, with no shift; the clip is in bitmap pixels and covers the whole bitmap.
  const pdfium::FS_MATRIX matrix{scale, 0, 0, scale, 0, 0};
  const pdfium::FS_RECTF clip{0, 0, static_cast<float>(size.width), static_cast<float>(size.height)};
  pdf.call(&PdfiumFunctions::FPDF_RenderPageBitmapWithMatrix, bitmap.get(), page_handle.get(), &matrix, &clip,
           pdfium::kRenderAnnotations | pdfium::kRenderLcdText);

  const int out_width = pdf.call(&PdfiumFunctions::FPDFBitmap_GetWidth, bitmap.get());
  const int out_height = pdf.call(&PdfiumFunctions::FPDFBitmap_GetHeight, bitmap.get());
  if (out_width < 1 || out_height < 1) return std::string("PDF 页面尺寸为 0 / zero-sized PDF page");
  const int format = pdf.call(&PdfiumFunctions::FPDFBitmap_GetFormat, bitmap.get());
  const auto* buffer = static_cast<const uint8_t*>(pdf.call(&PdfiumFunctions::FPDFBitmap_GetBuffer, bitmap.get()));
  const int stride = pdf.call(&PdfiumFunctions::FPDFBitmap_GetStride, bitmap.get());
  // The buffer belongs to the bitmap. The pixels are copied out before the guards run at the
  // return.
  return bitmap_to_rgba(buffer, stride, out_width, out_height, format);
}

void render_pdf_page(PdfPageRequest request) {
  // Path, page and width are echoed as requested, not as clamped, so the receiver can match the
  // reply to its request.
  PdfPageReply reply{request.path, request.page, request.width, std::string()};
  const auto library = pdf::library();
  if (!library.ok()) {
    reply.result = "PDFium: " + library.error();
  } else {
    auto image = render_page_image(**library, request.path, request.page, request.width, request.max_texture_size);
    if (image.ok()) {
      reply.result = std::move(image).value();
    } else {
      reply.result = image.error();
    }
  }
  // Sent before the repaint is asked for, so the reply is already waiting when the repaint comes.
  request.reply.send(std::move(reply));
  if (request.repaint) request.repaint();
}

}  // namespace nimbat::docview
