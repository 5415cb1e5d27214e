// A stand-in for the PDF library in the text extractor's tests: a document
// of three pages ("Hello", no text, and an emoji followed by an unpaired
// surrogate) for any file that begins "%PDF-"; any other file is refused as
// not a PDF. A file beginning "%PDF-broken" has a second page that cannot be
// loaded. A file beginning "%PDF-hungry" has a second page that needs a
// gigabyte, and when it cannot have it the library ends the process, as the
// real one does when an allocation fails. Every close is recorded, for the
// test to check that nothing stays open, and a test may have a function of
// its own called with the index of every page loaded.
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct FileAccess {
  unsigned long length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

int g_document = 0;
int g_pages[3] = {0, 1, 2};
int g_texts[3] = {0, 1, 2};
bool g_broken = false;
bool g_hungry = false;
unsigned long g_error = 0;
std::string g_closes;
void (*g_on_load_page)(int) = nullptr;

int index_of(const void* handle, const int* table) { return static_cast<int>(static_cast<const int*>(handle) - table); }

}  // namespace

extern "C" {

#define FAKE_API __attribute__((visibility("default")))

FAKE_API const char* fake_pdf_closes() { return g_closes.c_str(); }
FAKE_API void fake_pdf_reset() { g_closes.clear(); }
FAKE_API void fake_pdf_on_load_page(void (*on_load_page)(int)) { g_on_load_page = on_load_page; }

FAKE_API void FPDF_InitLibraryWithConfig(const void*) {}
FAKE_API void* FPDF_LoadCustomDocument(FileAccess* access, const char* password) {
  unsigned char head[11] = {};
  const unsigned long n = access->length < sizeof(head) ? access->length : sizeof(head);
  if (password == nullptr || password[0] != '\0' || n < 5 || !access->get_block(access->param, 0, head, n) ||
      std::memcmp(head, "%PDF-", 5) != 0) {
    g_error = 3;
    return nullptr;
  }
  g_broken = n == sizeof(head) && std::memcmp(head, "%PDF-broken", sizeof(head)) == 0;
  g_hungry = n == sizeof(head) && std::memcmp(head, "%PDF-hungry", sizeof(head)) == 0;
  return &g_document;
}
FAKE_API unsigned long FPDF_GetLastError() { return g_error; }
FAKE_API int FPDF_GetPageCount(void*) { return 3; }
FAKE_API void* FPDF_LoadPage(void*, int index) {
  if (index < 0 || index > 2 || (g_broken && index == 1)) return nullptr;
  if (g_on_load_page) g_on_load_page(index);
  if (g_hungry && index == 1) {
    void* records = std::malloc(size_t{1} << 30);
    if (!records) std::abort();
    static_cast<volatile char*>(records)[0] = 1;
    std::free(records);
  }
  return &g_pages[index];
}
FAKE_API void FPDF_ClosePage(void* page) { g_closes += "P" + std::to_string(index_of(page, g_pages)) + " "; }
FAKE_API void FPDF_CloseDocument(void*) { g_closes += "D"; }
FAKE_API void* FPDFText_LoadPage(void* page) { return &g_texts[index_of(page, g_pages)]; }
FAKE_API int FPDFText_CountChars(void* text) {
  const int i = index_of(text, g_texts);
  return i == 0 ? 5 : i == 1 ? -1 : 3;
}
FAKE_API int FPDFText_GetText(void* text, int start, int count, unsigned short* out) {
  static const unsigned short kPages[3][5] = {{'H', 'e', 'l', 'l', 'o'}, {}, {0xD83D, 0xDE00, 0xD800}};
  const int i = index_of(text, g_texts);
  for (int k = 0; k < count; ++k) out[k] = kPages[i][start + k];
  out[count] = 0;
  return count + 1;
}
FAKE_API void FPDFText_ClosePage(void* text) { g_closes += "T" + std::to_string(index_of(text, g_texts)) + " "; }
FAKE_API int FPDFPage_GetRotation(void*) { return 0; }
FAKE_API int FPDFPage_GetMediaBox(void*, float*, float*, float*, float*) { return 0; }
FAKE_API int FPDFPage_GetCropBox(void*, float*, float*, float*, float*) { return 0; }
FAKE_API int FPDFPage_GetTrimBox(void*, float*, float*, float*, float*) { return 0; }
FAKE_API float FPDF_GetPageWidthF(void*) { return 0; }
FAKE_API float FPDF_GetPageHeightF(void*) { return 0; }
FAKE_API void* FPDFBitmap_CreateEx(int, int, int, void*, int) { return nullptr; }
FAKE_API int FPDFBitmap_FillRect(void*, int, int, int, int, unsigned long) { return 1; }
FAKE_API void FPDF_RenderPageBitmapWithMatrix(void*, void*, const void*, const void*, int) {}
FAKE_API int FPDFBitmap_GetWidth(void*) { return 0; }
FAKE_API int FPDFBitmap_GetHeight(void*) { return 0; }
FAKE_API int FPDFBitmap_GetFormat(void*) { return 4; }
FAKE_API void* FPDFBitmap_GetBuffer(void*) { return nullptr; }
FAKE_API int FPDFBitmap_GetStride(void*) { return 0; }
FAKE_API void FPDFBitmap_Destroy(void*) {}

}  // extern "C"
