#include "src/zhextractor/pdf_text.h"

#include <gtest/gtest.h>


#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {
namespace {

using testing_util::fixture;
using testing_util::Language;

const quillon::Result<const PdfLibrary*, std::string>& real_library() { return testing_util::process_pdf_library(); }

TEST(PdfTextTest, ThreePagesWithAnEmptyMiddlePage) {
  if (!real_library().ok()) GTEST_SKIP() << "libpdfium.so not available: " << real_library().error();
  auto pages = extract_pdf_pages(real_library(), fixture("three_pages.pdf"));
  ASSERT_TRUE(pages.ok()) << pages.error().text();
  EXPECT_EQ(*pages, (std::vector<std::string>{"Page one text", "", "Page three text"}));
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
