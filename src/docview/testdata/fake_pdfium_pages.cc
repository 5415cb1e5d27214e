// A stand-in for the PDF library whose documents describe themselves. A
// file is a document when it starts with "%PDF-fake"; each following line
// is one page:
//
//   page <rotation> <left> <bottom> <right> <top> <text...>   crop box
//   media <rotation> <left> <bottom> <right> <top> <text...>  media box only
//   inherited <rotation> <width> <height> <text...>           no box of its
//                                      own; its size (rotated) from the tree
//   nobox <text...>                                           no box at all
//   broken                                                    cannot be loaded
//
// A page renders as a flat colour of its own (page_colour) with a black band
// over its top tenth, so that a test can tell pages and orientation apart.
// Bitmaps have 8 bytes of padding at the end of every row, as the library's
// may. The last render's matrix scale is kept for the tests.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct FileAccess {
  unsigned long length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

struct Page {
  std::string kind;
  int rotation = 0;
  float left = 0, bottom = 0, right = 0, top = 0;
  std::u16string text;
  int index = 0;
};

struct Document {
  std::vector<Page> pages;
};

struct Bitmap {
  int width, height, stride;
  std::vector<uint8_t> buffer;
};

struct TextPage {
  const Page* page;
};

unsigned long g_error = 0;
float g_last_scale = 0;
int g_open_documents = 0;

std::u16string widen(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

}  // namespace

extern "C" {

#define FAKE_API __attribute__((visibility("default")))

FAKE_API float fake_pdfium_last_scale() { return g_last_scale; }
FAKE_API int fake_pdfium_open_documents() { return g_open_documents; }

// The colour of page `index`, as red, green and blue.
FAKE_API uint32_t fake_pdfium_page_colour(int index) {
  static const uint32_t kColours[] = {0x3366CC, 0xCC6633, 0x33AA55, 0xAA33AA, 0x00AAAA};
  return kColours[index % 5];
}

FAKE_API void FPDF_InitLibraryWithConfig(const void*) {}

FAKE_API void* FPDF_LoadCustomDocument(FileAccess* access, const char*) {
  std::string bytes(access->length, '\0');
  if (access->length > (1u << 26) ||
      (access->length && !access->get_block(access->param, 0, reinterpret_cast<unsigned char*>(bytes.data()),
                                            access->length)) ||
      bytes.rfind("%PDF-fake", 0) != 0) {
    g_error = 3;
    return nullptr;
  }
  auto* document = new Document;
  std::istringstream lines(bytes);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    Page page;
    in >> page.kind;
    if (page.kind == "page" || page.kind == "media") {
      in >> page.rotation >> page.left >> page.bottom >> page.right >> page.top;
    } else if (page.kind == "inherited") {
      in >> page.rotation >> page.right >> page.top;
    } else if (page.kind != "nobox" && page.kind != "broken") {
      continue;
    }
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    page.text = widen(text);
    page.index = static_cast<int>(document->pages.size());
    document->pages.push_back(page);
  }
  ++g_open_documents;
  return document;
}
FAKE_API unsigned long FPDF_GetLastError() { return g_error; }
FAKE_API int FPDF_GetPageCount(void* document) { return static_cast<int>(static_cast<Document*>(document)->pages.size()); }
FAKE_API void* FPDF_LoadPage(void* document, int index) {
  auto& pages = static_cast<Document*>(document)->pages;
  if (index < 0 || index >= static_cast<int>(pages.size()) || pages[index].kind == "broken") {
    g_error = 6;
    return nullptr;
  }
  return &pages[index];
}
FAKE_API void FPDF_ClosePage(void*) {}
FAKE_API void FPDF_CloseDocument(void* document) {
  delete static_cast<Document*>(document);
  --g_open_documents;
}
FAKE_API void* FPDFText_LoadPage(void* page) { return new TextPage{static_cast<Page*>(page)}; }
FAKE_API int FPDFText_CountChars(void* text) { return static_cast<int>(static_cast<TextPage*>(text)->page->text.size()); }
FAKE_API int FPDFText_GetText(void* text, int start, int count, unsigned short* out) {
  const std::u16string& chars = static_cast<TextPage*>(text)->page->text;
  for (int k = 0; k < count; ++k) out[k] = chars[start + k];
  out[count] = 0;
  return count + 1;
}
FAKE_API void FPDFText_ClosePage(void* text) { delete static_cast<TextPage*>(text); }
FAKE_API int FPDFPage_GetRotation(void* page) { return static_cast<Page*>(page)->rotation; }

static int box_of(const Page* page, const char* kind, float* left, float* bottom, float* right, float* top) {
  if (page->kind != kind) return 0;
  *left = page->left;
  *bottom = page->bottom;
  *right = page->right;
  *top = page->top;
  return 1;
}
FAKE_API int FPDFPage_GetCropBox(void* page, float* l, float* b, float* r, float* t) {
  return box_of(static_cast<Page*>(page), "page", l, b, r, t);
}
FAKE_API int FPDFPage_GetTrimBox(void*, float*, float*, float*, float*) { return 0; }
FAKE_API int FPDFPage_GetMediaBox(void* page, float* l, float* b, float* r, float* t) {
  return box_of(static_cast<Page*>(page), "media", l, b, r, t);
}
// The library's page size: the page's box (or the inherited one) with the
// rotation applied; nothing for a page without any.
static float page_side(const Page* page, bool width) {
  if (page->kind == "nobox" || page->kind == "broken") return 0;
  const bool turned = page->rotation % 2 == 1;
  return width != turned ? page->right - page->left : page->top - page->bottom;
}
FAKE_API float FPDF_GetPageWidthF(void* page) { return page_side(static_cast<Page*>(page), true); }
FAKE_API float FPDF_GetPageHeightF(void* page) { return page_side(static_cast<Page*>(page), false); }
FAKE_API void* FPDFBitmap_CreateEx(int width, int height, int format, void*, int) {
  if (format != 4 || width < 1 || height < 1 || static_cast<int64_t>(width) * height > (int64_t{1} << 27)) {
    return nullptr;
  }
  auto* bitmap = new Bitmap{width, height, width * 4 + 8, {}};
  bitmap->buffer.assign(static_cast<size_t>(bitmap->stride) * height, 0);
  return bitmap;
}
FAKE_API int FPDFBitmap_FillRect(void* handle, int left, int top, int width, int height, unsigned long colour) {
  auto* bitmap = static_cast<Bitmap*>(handle);
  for (int y = top; y < top + height && y < bitmap->height; ++y) {
    for (int x = left; x < left + width && x < bitmap->width; ++x) {
      uint8_t* p = &bitmap->buffer[static_cast<size_t>(y) * bitmap->stride + x * 4];
      p[0] = colour & 0xFF;
      p[1] = (colour >> 8) & 0xFF;
      p[2] = (colour >> 16) & 0xFF;
      p[3] = (colour >> 24) & 0xFF;
    }
  }
  return 1;
}
FAKE_API void FPDF_RenderPageBitmapWithMatrix(void* handle, void* page, const float* matrix, const float*, int) {
  auto* bitmap = static_cast<Bitmap*>(handle);
  g_last_scale = matrix[0];
  const uint32_t rgb = fake_pdfium_page_colour(static_cast<Page*>(page)->index);
  const unsigned long body = 0xFF000000ul | rgb;
  FPDFBitmap_FillRect(handle, 0, 0, bitmap->width, bitmap->height, body);
  FPDFBitmap_FillRect(handle, 0, 0, bitmap->width, bitmap->height / 10, 0xFF000000ul);
}
FAKE_API int FPDFBitmap_GetWidth(void* bitmap) { return static_cast<Bitmap*>(bitmap)->width; }
FAKE_API int FPDFBitmap_GetHeight(void* bitmap) { return static_cast<Bitmap*>(bitmap)->height; }
FAKE_API int FPDFBitmap_GetFormat(void*) { return 4; }
FAKE_API void* FPDFBitmap_GetBuffer(void* bitmap) { return static_cast<Bitmap*>(bitmap)->buffer.data(); }
FAKE_API int FPDFBitmap_GetStride(void* bitmap) { return static_cast<Bitmap*>(bitmap)->stride; }
FAKE_API void FPDFBitmap_Destroy(void* bitmap) { delete static_cast<Bitmap*>(bitmap); }

}  // extern "C"
