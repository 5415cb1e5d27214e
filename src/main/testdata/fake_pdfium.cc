// A stand-in for the PDF library in tests: every entry point the program
// binds, doing nothing useful, plus a probe of the initialisation.
// Built twice; the second build leaves one entry point out.
#include <cstddef>

extern "C" {

// -1 means not initialised yet, or initialised with a null config.
static int g_init_version = -1;
static int g_init_calls = 0;

// The two probes are not in `PdfiumFunctions`: the test finds them with `dlsym`, by the plain
// names that C linkage gives them.
__attribute__((visibility("default"))) int fake_pdfium_init_version() { return g_init_version; }
__attribute__((visibility("default"))) int fake_pdfium_init_calls() { return g_init_calls; }

// Keeps the symbols exported, and so visible to `dlsym`, even in a build that hides symbols by
// default.
#define FAKE_API __attribute__((visibility("default")))

// `version` is the first member of `FPDF_LIBRARY_CONFIG`, so the config's address can be read as
// that of an int: version 2 leaves 2 in `g_init_version`. Moving the member would break the probe.
FAKE_API void FPDF_InitLibraryWithConfig(const int* config) {
  g_init_version = config ? *config : -1;
  ++g_init_calls;
}
FAKE_API void* FPDF_LoadCustomDocument(void*, const char*) { return nullptr; }
FAKE_API unsigned long FPDF_GetLastError() { return 3; }
// Ignores the document, so a test can pass null. No other bound function here returns 42, so the
// value also shows that the right symbol was bound.
FAKE_API int FPDF_GetPageCount(void*) { return 42; }
FAKE_API void* FPDF_LoadPage(void*, int) { return nullptr; }
FAKE_API void FPDF_ClosePage(void*) {}
FAKE_API void FPDF_CloseDocument(void*) {}
FAKE_API void* FPDFText_LoadPage(void*) { return nullptr; }
FAKE_API int FPDFText_CountChars(void*) { return 0; }
FAKE_API int FPDFText_GetText(void*, int, int, unsigned short*) { return 0; }
FAKE_API void FPDFText_ClosePage(void*) {}
FAKE_API int FPDFPage_GetRotation(void*) { return 0; }
// 0 is false: no box is reported, and the four outputs stay unwritten.
FAKE_API int FPDFPage_GetMediaBox(void*, float*, float*, float*, float*) { return 0; }
FAKE_API int FPDFPage_GetCropBox(void*, float*, float*, float*, float*) { return 0; }
FAKE_API int FPDFPage_GetTrimBox(void*, float*, float*, float*, float*) { return 0; }
FAKE_API float FPDF_GetPageWidthF(void*) { return 0; }
FAKE_API float FPDF_GetPageHeightF(void*) { return 0; }
FAKE_API void* FPDFBitmap_CreateEx(int, int, int, void*, int) { return nullptr; }
FAKE_API int FPDFBitmap_FillRect(void*, int, int, int, int, unsigned long) { return 1; }
#ifndef FAKE_PDFIUM_OMIT_RENDER
// Without this symbol binding must fail, and the test looks for its name in the error.
FAKE_API void FPDF_RenderPageBitmapWithMatrix(void*, void*, const void*, const void*, int) {}
#endif
FAKE_API int FPDFBitmap_GetWidth(void*) { return 0; }
FAKE_API int FPDFBitmap_GetHeight(void*) { return 0; }
FAKE_API int FPDFBitmap_GetFormat(void*) { return 4; }
FAKE_API void* FPDFBitmap_GetBuffer(void*) { return nullptr; }
FAKE_API int FPDFBitmap_GetStride(void*) { return 0; }
FAKE_API void FPDFBitmap_Destroy(void*) {}

}  // extern "C"
