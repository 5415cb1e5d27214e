/*
 * Loads the PDF library at run time, looks up its functions by name and hands out one initialised
 * PdfLibrary for the whole process. The folder to search must be set with set_pdfium_dir before
 * the first call of library(), which reads it once and keeps the outcome. A failure comes back as
 * text, not as an exception or a panic.
 */
#include "src/main/pdf_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace nimbat {

// Recursive, so a thread that already holds it may lock it again.
std::recursive_mutex& PdfLibrary::mutex() {
  static std::recursive_mutex m;
  return m;
}

namespace pdf {

namespace {

std::mutex g_dir_mutex;
std::string g_dir;

// Libraries are never unloaded; keeping them here (never destroyed) also
// keeps them reachable for the leak checker.
std::vector<const PdfLibrary*>& loaded_libraries() {
  static auto* libraries = new std::vector<const PdfLibrary*>();
  return *libraries;
}

// dlerror returns null when no error is pending, and a std::string must not be built from null.
// Reading the error also clears it.
std::string last_dl_error() {
  const char* err = ::dlerror();
  return err ? std::string(err) : std::string("unknown error");
}

// The first dlerror discards an older error, so the text reported belongs to this lookup. The slot
// is written only on success, which is returned as nullopt.
template <class Fn>
std::optional<std::string> bind(void* handle, const char* name, Fn& slot) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (!symbol) return fmt::format("missing function {} ({})", name, last_dl_error());
  slot = reinterpret_cast<Fn>(symbol);
  return std::nullopt;
}

quillon::Result<PdfiumFunctions, std::string> bind_all(void* handle) {
  PdfiumFunctions f{};
// One name serves as both the exported symbol and the member of PdfiumFunctions, so the two must
// be spelled alike. The first missing function ends bind_all with its error.
#define NIMBAT_BIND(name) \
  if (auto err = bind(handle, #name, f.name)) return quillon::Err(std::move(*err));
  NIMBAT_BIND(FPDF_InitLibraryWithConfig)
  NIMBAT_BIND(FPDF_LoadCustomDocument)
  NIMBAT_BIND(FPDF_GetLastError)
  NIMBAT_BIND(FPDF_GetPageCount)
  NIMBAT_BIND(FPDF_LoadPage)
  NIMBAT_BIND(FPDF_ClosePage)
  NIMBAT_BIND(FPDF_CloseDocument)
  NIMBAT_BIND(FPDFText_LoadPage)
  NIMBAT_BIND(FPDFText_CountChars)
  NIMBAT_BIND(FPDFText_GetText)
  NIMBAT_BIND(FPDFText_ClosePage)
  NIMBAT_BIND(FPDFPage_GetRotation)
  NIMBAT_BIND(FPDFPage_GetMediaBox)
  NIMBAT_BIND(FPDFPage_GetCropBox)
  NIMBAT_BIND(FPDFPage_GetTrimBox)
  NIMBAT_BIND(FPDF_GetPageWidthF)
  NIMBAT_BIND(FPDF_GetPageHeightF)
  NIMBAT_BIND(FPDFBitmap_CreateEx)
  NIMBAT_BIND(FPDFBitmap_FillRect)
  NIMBAT_BIND(FPDF_RenderPageBitmapWithMatrix)
  NIMBAT_BIND(FPDFBitmap_GetWidth)
  NIMBAT_BIND(FPDFBitmap_GetHeight)
  NIMBAT_BIND(FPDFBitmap_GetFormat)
  NIMBAT_BIND(FPDFBitmap_GetBuffer)
  NIMBAT_BIND(FPDFBitmap_GetStride)
  NIMBAT_BIND(FPDFBitmap_Destroy)
#undef NIMBAT_BIND
  return f;
}

}  // namespace

// Has no effect on library() once that has run.
void set_pdfium_dir(std::string dir) {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_dir = std::move(dir);
}

std::string pdfium_dir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  return g_dir;
}

// Tries the given folder first, then the loader's own search path; with an empty `dir` only the
// latter. If both fail, the error holds both texts, joined by "; ".
quillon::Result<const PdfLibrary*, std::string> load_library(const std::string& dir) {
  std::vector<std::string> failures;
  void* handle = nullptr;
  if (!dir.empty()) {
    const std::string path = (std::filesystem::path(dir) / kLibraryName).string();
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) failures.push_back(last_dl_error());
  }
  if (!handle) {
    handle = ::dlopen(std::string(kLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) failures.push_back(last_dl_error());
  }
  if (!handle) return quillon::Err(fmt::format("{}", fmt::join(failures, "; ")));

  // A library that opens but lacks a function is an error at once: one found in `dir` does not
  // lead to a second try elsewhere.
  auto functions = bind_all(handle);
  if (!functions.ok()) {
    ::dlclose(handle);
    return quillon::Err(std::move(functions).error());
  }
  auto* lib = new PdfLibrary(*functions);
  {
    std::lock_guard<std::recursive_mutex> lock(PdfLibrary::mutex());
    loaded_libraries().push_back(lib);
  }
  const pdfium::FPDF_LIBRARY_CONFIG config{2, nullptr, nullptr, 0};
  // Initialisation comes before the pointer is returned, so callers of load_library never have to
  // do it.
  lib->call(&PdfiumFunctions::FPDF_InitLibraryWithConfig, &config);
  return static_cast<const PdfLibrary*>(lib);
}

// The static is initialised once, and threads that arrive meanwhile wait for it. A failure is kept
// as well: later calls return the same error without trying again.
quillon::Result<const PdfLibrary*, std::string> library() {
  static const quillon::Result<const PdfLibrary*, std::string> outcome = load_library(pdfium_dir());
  return outcome;
}

}  // namespace pdf
}  // namespace nimbat
