#include "src/zhextractor/pdf_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/zhextractor/pdf_text.h"
#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {
namespace {

using testing_util::Language;
using testing_util::TempFile;

std::unique_ptr<PdfHelper> start_helper(const std::string& pdfium_dir) {
  auto helper = PdfHelper::start(NIMBAT_PDF_HELPER, pdfium_dir);
  EXPECT_TRUE(helper.ok()) << helper.error();
  return helper.ok() ? std::move(helper).value() : nullptr;
}

std::string describe(const Extracted<std::vector<std::string>>& result) {
  if (!result.ok()) return "error: " + result.error().text() + " / " + result.error().cause().value_or("-");
  std::string out;
  for (const std::string& page : *result) out += "[" + page + "]";
  return out;
}

// The helper gives exactly what the reader gives in this process, for
// documents, failures and paths that are not UTF-8.
TEST(PdfHelperTest, SameAnswersAsTheReaderInProcess) {
  auto helper = start_helper(NIMBAT_FAKE_PDF_PAGES_DIR);
  ASSERT_TRUE(helper);
  auto library = pdf::load_library(NIMBAT_FAKE_PDF_PAGES_DIR);
  ASSERT_TRUE(library.ok());
  TempFile pages("p\xFF\xFE.pdf", "%PDF-1.4 and the rest");
  TempFile broken("broken.pdf", "%PDF-broken");
  TempFile not_pdf("not.pdf", "plain text");
  const std::filesystem::path missing = "/nowhere/gone.pdf";
  for (const auto& path : {pages.path(), broken.path(), not_pdf.path(), missing}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(describe(helper->extract(path)), describe(extract_pdf_pages(library, path)));
    EXPECT_TRUE(helper->alive());
  }
  EXPECT_EQ(describe(helper->extract(pages.path())), "[Hello][][😀\uFFFD]");
  EXPECT_EQ(describe(helper->extract(broken.path())), "error: PDF error: page 2 could not be loaded / -");

  // Through the dispatch: the pages joined as for the reader in process.
  auto text = extract_text(pages.path(), [&](const std::filesystem::path& p) { return helper->extract(p); });
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "Hello\n\n\n\n😀\uFFFD\n\n");
}

TEST(PdfHelperTest, WithoutTheLibraryEveryPdfFailsToOpen) {
  auto helper = start_helper("/nowhere");
  ASSERT_TRUE(helper);
  TempFile pages("a.pdf", "%PDF-1.4");
  auto result = helper->extract(pages.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "打开 PDF 失败: " + pages.str());
  EXPECT_TRUE(result.error().cause().value_or("").starts_with("PDF library not loaded: "));
}

TEST(PdfHelperTest, AHelperThatDiesFailsItsDocumentAndIsDone) {
  Language english(testing_util::kEnglish);
  // A program that ends at once stands for a helper that crashes.
  auto helper = PdfHelper::start("/bin/true", "");
  ASSERT_TRUE(helper.ok());
  TempFile pages("a.pdf", "%PDF-1.4");
  auto result = (*helper)->extract(pages.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "打开 PDF 失败: " + pages.str());
  EXPECT_FALSE((*helper)->alive());
  EXPECT_FALSE((*helper)->extract(pages.path()).ok());

  EXPECT_FALSE(PdfHelper::start("/nowhere/nimbat-pdf-text", "").ok());
}

// Regression: a helper took whatever a document asked for (1.1 GB for one
// enormous page). Under its limit the same document kills the helper: it
// fails with the reader's usual error, and a new helper under the same
// limit reads an ordinary document. Each case reads its document with room
// first, so the limit alone makes the difference: the stand-in's page asks
// for a gigabyte, the real library's records of a page of half a million
// characters take some 100 MB.
TEST(PdfHelperTest, ADocumentBeyondTheMemoryLimitFailsAlone) {
  if (!helper_memory_limit_applies()) GTEST_SKIP() << "helpers run without the limit under AddressSanitizer";
  Language english(testing_util::kEnglish);
  TempFile hungry("hungry.pdf", "%PDF-hungry and the rest");
  TempFile plain("plain.pdf", "%PDF-1.4");
  struct Case {
    std::string library;
    std::filesystem::path document;
    std::string text_with_room;  // its start
    uint64_t room;
    uint64_t limit;
    std::filesystem::path ordinary;
  };
  std::vector<Case> cases = {
      {NIMBAT_FAKE_PDF_PAGES_DIR, hungry.path(), "[Hello][][", uint64_t{4} << 30, kPdfHelperMemoryBytes,
       plain.path()},
  };
  if (testing_util::process_pdf_library().ok()) {
    cases.push_back({pdf::pdfium_dir(), testing_util::fixture("large_page.pdf"),
                     "[a line of forty characters on the page.", kPdfHelperMemoryBytes, uint64_t{120} << 20,
                     testing_util::fixture("three_pages.pdf")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.string());
    auto roomy = PdfHelper::start(NIMBAT_PDF_HELPER, c.library, c.room);
    ASSERT_TRUE(roomy.ok()) << roomy.error();
    EXPECT_TRUE(describe((*roomy)->extract(c.document)).starts_with(c.text_with_room));

    auto helper = PdfHelper::start(NIMBAT_PDF_HELPER, c.library, c.limit);
    ASSERT_TRUE(helper.ok()) << helper.error();
    const auto result = (*helper)->extract(c.document);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "打开 PDF 失败: " + c.document.string());
    EXPECT_FALSE((*helper)->alive());

    auto next = PdfHelper::start(NIMBAT_PDF_HELPER, c.library, c.limit);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE((*next)->extract(c.ordinary).ok());
  }
}

// A helper that would keep the document for good (a program that never
// answers) is ended from another thread, as a build called off does: the
// request fails at once, as when the helper dies, whatever its deadline.
TEST(PdfHelperTest, AnInterruptEndsTheRequestInHand) {
  TempFile silent("silent-helper", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(silent.path(), std::filesystem::perms::owner_all);
  auto helper = PdfHelper::start(silent.path(), "");
  ASSERT_TRUE(helper.ok()) << helper.error();
  TempFile pages("a.pdf", "%PDF-1.4");
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*helper)->interrupt();
  });
  auto result = (*helper)->extract(pages.path());
  interrupter.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "打开 PDF 失败: " + pages.str());
  EXPECT_FALSE((*helper)->alive());
  // A helper already stopped: nothing to end.
  (*helper)->interrupt();
}

TEST(PdfHelperTest, ProgramSetOrBesideTheRunningProgram) {
  set_pdf_helper_program(NIMBAT_PDF_HELPER);
  EXPECT_EQ(pdf_helper_program(), std::filesystem::path(NIMBAT_PDF_HELPER));
  set_pdf_helper_program("/nowhere/nimbat-pdf-text");
  EXPECT_EQ(pdf_helper_program(), std::nullopt);
  // Unset: looked for beside this test program, where it is not.
  set_pdf_helper_program("");
  EXPECT_EQ(pdf_helper_program(), std::nullopt);
}

}  // namespace
}  // namespace nimbat::zhextractor
