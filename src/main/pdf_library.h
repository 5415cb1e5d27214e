// The PDF library (PDFium), loaded at run time.
//
// "libpdfium.so" is looked for in the program's folder first (the folder
// recorded with `set_pdfium_dir`), then by its bare name through the
// dynamic loader's search. The load is tried once per process: afterwards
// every caller gets the same bound library, or the same load failure. The
// library is never unloaded.
//
// Every call into the library, from any thread, goes through
// `PdfLibrary::call`, which holds the one process-wide reentrant lock for the
// duration of that single call: PDFium is not thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engine/common/result.h"

namespace nimbat {

// The part of PDFium's C interface that the application uses.
namespace pdfium {

using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;
using FPDF_DOCUMENT = struct fpdf_document_t__*;
using FPDF_PAGE = struct fpdf_page_t__*;
using FPDF_TEXTPAGE = struct fpdf_textpage_t__*;
using FPDF_BITMAP = struct fpdf_bitmap_t__*;
using FPDF_BYTESTRING = const char*;

struct FPDF_LIBRARY_CONFIG {
  int version;
  const char** m_pUserFontPaths;
  void* m_pIsolate;
  unsigned int m_v8EmbedderSlot;
};

struct FPDF_FILEACCESS {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* m_Param;
};

struct FS_MATRIX {
  float a, b, c, d, e, f;
};

struct FS_RECTF {
  float left, top, right, bottom;
};

// Bitmap formats and render flags used by the page renderer.
inline constexpr int kBitmapBgra = 4;
inline constexpr int kRenderAnnotations = 0x01;
inline constexpr int kRenderLcdText = 0x02;

}  // namespace pdfium

struct PdfiumFunctions {
  void (*FPDF_InitLibraryWithConfig)(const pdfium::FPDF_LIBRARY_CONFIG* config);
  pdfium::FPDF_DOCUMENT (*FPDF_LoadCustomDocument)(pdfium::FPDF_FILEACCESS* file, pdfium::FPDF_BYTESTRING password);
  unsigned long (*FPDF_GetLastError)();
  int (*FPDF_GetPageCount)(pdfium::FPDF_DOCUMENT document);
  pdfium::FPDF_PAGE (*FPDF_LoadPage)(pdfium::FPDF_DOCUMENT document, int page_index);
  void (*FPDF_ClosePage)(pdfium::FPDF_PAGE page);
  void (*FPDF_CloseDocument)(pdfium::FPDF_DOCUMENT document);
  pdfium::FPDF_TEXTPAGE (*FPDFText_LoadPage)(pdfium::FPDF_PAGE page);
  int (*FPDFText_CountChars)(pdfium::FPDF_TEXTPAGE text_page);
  int (*FPDFText_GetText)(pdfium::FPDF_TEXTPAGE text_page, int start_index, int count, unsigned short* result);
  void (*FPDFText_ClosePage)(pdfium::FPDF_TEXTPAGE text_page);
  int (*FPDFPage_GetRotation)(pdfium::FPDF_PAGE page);
  pdfium::FPDF_BOOL (*FPDFPage_GetMediaBox)(pdfium::FPDF_PAGE page, float* left, float* bottom, float* right,
                                            float* top);
  pdfium::FPDF_BOOL (*FPDFPage_GetCropBox)(pdfium::FPDF_PAGE page, float* left, float* bottom, float* right,
                                           float* top);
  pdfium::FPDF_BOOL (*FPDFPage_GetTrimBox)(pdfium::FPDF_PAGE page, float* left, float* bottom, float* right,
                                           float* top);
  // The size of the page as shown, in points: its boxes inherited from the
  // page tree included, its rotation applied.
  float (*FPDF_GetPageWidthF)(pdfium::FPDF_PAGE page);
  float (*FPDF_GetPageHeightF)(pdfium::FPDF_PAGE page);
  pdfium::FPDF_BITMAP (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride);
  pdfium::FPDF_BOOL (*FPDFBitmap_FillRect)(pdfium::FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                           pdfium::FPDF_DWORD color);
  void (*FPDF_RenderPageBitmapWithMatrix)(pdfium::FPDF_BITMAP bitmap, pdfium::FPDF_PAGE page,
                                          const pdfium::FS_MATRIX* matrix, const pdfium::FS_RECTF* clipping,
                                          int flags);
  int (*FPDFBitmap_GetWidth)(pdfium::FPDF_BITMAP bitmap);
  int (*FPDFBitmap_GetHeight)(pdfium::FPDF_BITMAP bitmap);
  int (*FPDFBitmap_GetFormat)(pdfium::FPDF_BITMAP bitmap);
  void* (*FPDFBitmap_GetBuffer)(pdfium::FPDF_BITMAP bitmap);
  int (*FPDFBitmap_GetStride)(pdfium::FPDF_BITMAP bitmap);
  void (*FPDFBitmap_Destroy)(pdfium::FPDF_BITMAP bitmap);
};

class PdfLibrary {
 public:
  explicit PdfLibrary(PdfiumFunctions functions) : functions_(functions) {}
  PdfLibrary(const PdfLibrary&) = delete;
  PdfLibrary& operator=(const PdfLibrary&) = delete;

  // Calls one library function under the process-wide lock:
  //   lib.call(&PdfiumFunctions::FPDF_GetPageCount, doc)
  template <class Fn, class... Args>
  auto call(Fn PdfiumFunctions::*function, Args&&... args) const {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return (functions_.*function)(std::forward<Args>(args)...);
  }

  // The process-wide reentrant lock, for the rare caller that must hold it
  // across several calls.
  static std::recursive_mutex& mutex();

 private:
  PdfiumFunctions functions_;
};

namespace pdf {

inline constexpr std::string_view kLibraryName = "libpdfium.so";

// PDFIUM_DIR: the folder searched first. Written once by `main` before any
// thread that reads it exists.
void set_pdfium_dir(std::string dir);
std::string pdfium_dir();

// The process's library: loaded, bound and initialised on the first call.
quillon::Result<const PdfLibrary*, std::string> library();

// One load attempt from `dir` (empty: bare name only), without the
// process-wide caching: loads, binds every function and initialises the
// library. The handle stays open for the life of the process.
quillon::Result<const PdfLibrary*, std::string> load_library(const std::string& dir);

}  // namespace pdf
}  // namespace nimbat
