#include "src/zhextractor/pdf_text.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {
namespace {

using testing_util::fixture;
using testing_util::Language;
using testing_util::TempFile;

const quillon::Result<const PdfLibrary*, std::string>& real_library() { return testing_util::process_pdf_library(); }

// The stand-in library of pages and the record it keeps of what was closed.
struct FakePages {
  FakePages() {
    const std::string path = std::string(NIMBAT_FAKE_PDF_PAGES_DIR) + "/libpdfium.so";
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return;
    closes = reinterpret_cast<const char* (*)()>(::dlsym(handle, "fake_pdf_closes"));
    reset = reinterpret_cast<void (*)()>(::dlsym(handle, "fake_pdf_reset"));
    on_load_page = reinterpret_cast<void (*)(void (*)(int))>(::dlsym(handle, "fake_pdf_on_load_page"));
  }
  ~FakePages() {
    if (handle != nullptr) ::dlclose(handle);
  }
  FakePages(const FakePages&) = delete;
  FakePages& operator=(const FakePages&) = delete;

  bool ok() const { return handle && closes && reset && on_load_page; }

  void* handle = nullptr;
  const char* (*closes)() = nullptr;
  void (*reset)() = nullptr;
  void (*on_load_page)(void (*)(int)) = nullptr;
};

TEST(PdfTextTest, ThreePagesWithAnEmptyMiddlePage) {
  if (!real_library().ok()) GTEST_SKIP() << "libpdfium.so not available: " << real_library().error();
  auto pages = extract_pdf_pages(real_library(), fixture("three_pages.pdf"));
  ASSERT_TRUE(pages.ok()) << pages.error().text();
  EXPECT_EQ(*pages, (std::vector<std::string>{"Page one text", "", "Page three text"}));
}

TEST(PdfTextTest, PagesInOrderEachClosedInReverse) {
  auto library = pdf::load_library(NIMBAT_FAKE_PDF_PAGES_DIR);
  ASSERT_TRUE(library.ok()) << library.error();
  const FakePages fake;
  ASSERT_TRUE(fake.ok());
  const auto closes = fake.closes;
  const auto reset = fake.reset;

  // The name is not valid UTF-8: the file is still opened by its raw path.
  TempFile document("thr\xFF\xFE.pdf", "%PDF-1.4 and the rest");
  auto pages = extract_pdf_pages(library, document.str());
  ASSERT_TRUE(pages.ok()) << pages.error().text();
  // A page with an error count is empty; an unpaired surrogate becomes U+FFFD.
  EXPECT_EQ(*pages, (std::vector<std::string>{"Hello", "", "😀\uFFFD"}));
  EXPECT_EQ(std::string(closes()), "T0 P0 T1 P1 T2 P2 D");

  // A page that cannot be loaded fails the whole extraction; what was
  // opened is closed all the same.
  reset();
  TempFile broken("broken.pdf", "%PDF-broken");
  auto failed = extract_pdf_pages(library, broken.str());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "PDF error: page 2 could not be loaded");
  EXPECT_EQ(std::string(closes()), "T0 P0 D");
}

// What the stand-in's page hook calls off, and at which page.
std::stop_source* g_reading_stop = nullptr;
int g_stop_at_page = 0;

// A call-off while a document is read in this process (no helper to kill)
// ends the reading before the next page, and the document fails; what was
// opened is closed. A call-off that came first reads no page at all.
TEST(PdfTextTest, ACallOffEndsTheReadingBeforeTheNextPage) {
  auto library = pdf::load_library(NIMBAT_FAKE_PDF_PAGES_DIR);
  ASSERT_TRUE(library.ok()) << library.error();
  const FakePages fake;
  ASSERT_TRUE(fake.ok());
  const auto closes = fake.closes;
  const auto reset = fake.reset;
  const auto on_load_page = fake.on_load_page;
  TempFile document("long.pdf", "%PDF-1.4 and the rest");

  struct Case {
    int stop_at_page;  // the page whose loading calls the reading off; -1: before the reading
    const char* closed;
  };
  for (const Case c : {Case{0, "T0 P0 D"}, Case{1, "T0 P0 T1 P1 D"}, Case{-1, "D"}}) {
    SCOPED_TRACE(c.stop_at_page);
    std::stop_source stop;
    g_reading_stop = &stop;
    if (c.stop_at_page < 0) stop.request_stop();
    reset();
    g_stop_at_page = c.stop_at_page;
    on_load_page([](int index) {
      if (index == g_stop_at_page) g_reading_stop->request_stop();
    });
    auto pages = extract_pdf_pages(library, document.str(), stop.get_token());
    on_load_page(nullptr);
    ASSERT_FALSE(pages.ok());
    EXPECT_EQ(pages.error().text(), "打开 PDF 失败: " + document.str());
    EXPECT_EQ(std::string(closes()), c.closed);
  }
  g_reading_stop = nullptr;
}

TEST(PdfTextTest, RefusedDocumentsFailWithThePath) {
  const std::string not_pdf = fixture("cells.xlsx");
  for (uint8_t language : {testing_util::kEnglish, testing_util::kChinese}) {
    Language set(language);
    // The stand-in library refuses every document.
    auto fake = pdf::load_library(NIMBAT_FAKE_PDFIUM_DIR);
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto refused = extract_pdf_pages(fake, not_pdf);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "打开 PDF 失败: " + not_pdf);
    // Without a library every PDF fails the same way.
    const quillon::Result<const PdfLibrary*, std::string> missing(quillon::Err(std::string("libpdfium.so: not found")));
    auto unloaded = extract_pdf_pages(missing, fixture("three_pages.pdf"));
    ASSERT_FALSE(unloaded.ok());
    EXPECT_EQ(unloaded.error().text(), "打开 PDF 失败: " + fixture("three_pages.pdf"));
    EXPECT_EQ(extract_pdf_pages(missing, "/nowhere/a.pdf").error().text(), "打开 PDF 失败: /nowhere/a.pdf");
    EXPECT_EQ(extract_pdf_pages(missing, "/nowhere/b\xFF.pdf").error().text(), "打开 PDF 失败: /nowhere/b\uFFFD.pdf");
  }
  if (real_library().ok()) {
    auto real_refusal = extract_pdf_pages(real_library(), not_pdf);
    ASSERT_FALSE(real_refusal.ok());
    EXPECT_EQ(real_refusal.error().cause(), "PDFium error 3: not a PDF or corrupted");
    // A document that needs a password to open.
    const std::string locked = std::string(NIMBAT_REAL_DOCUMENTS_DIR) + "/en_password.pdf";
    auto refused_locked = extract_pdf_pages(real_library(), locked);
    ASSERT_FALSE(refused_locked.ok());
    EXPECT_EQ(refused_locked.error().text(), "打开 PDF 失败: " + locked);
    EXPECT_EQ(refused_locked.error().cause(), "PDFium error 4: password required or incorrect");
  }
}

}  // namespace
}  // namespace nimbat::zhextractor
