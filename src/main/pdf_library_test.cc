/*
 * Exercises the loader against a complete fake library, one lacking a function, and an empty
 * folder, then the warning text and the folder slot. The load tests call `load_library` directly,
 * because `library` keeps its first outcome for the whole process and could not show both success
 * and failure.
 */
#include "src/main/pdf_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "engine/common/testing/test_util.h"
#include "src/main/startup.h"

namespace nimbat {
namespace {

TEST(PdfLibraryTest, LoadsBindsAndInitialisesFromTheFolder) {
  auto library = pdf::load_library(NIMBAT_FAKE_PDFIUM_DIR);
  ASSERT_TRUE(library.ok()) << library.error();
  EXPECT_EQ((*library)->call(&PdfiumFunctions::FPDF_GetPageCount, nullptr), 42);
  EXPECT_EQ((*library)->call(&PdfiumFunctions::FPDF_GetLastError), 3ul);

  // Initialised once, with configuration version 2.
  const std::string path = std::string(NIMBAT_FAKE_PDFIUM_DIR) + "/libpdfium.so";
  // RTLD_NOLOAD loads nothing itself: a non-null handle proves that `load_library` left this file
  // open. It still adds a reference, which the `dlclose` below gives back.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto version = reinterpret_cast<int (*)()>(::dlsym(handle, "fake_pdfium_init_version"));
  auto calls = reinterpret_cast<int (*)()>(::dlsym(handle, "fake_pdfium_init_calls"));
  ASSERT_TRUE(version && calls);
  EXPECT_EQ(version(), 2);
  // The counter lives as long as the mapped library, so another load of this folder in the same
  // process would make it 2.
  EXPECT_EQ(calls(), 1);
  ::dlclose(handle);

  // The lock is reentrant: a caller holding it can still call.
  std::lock_guard<std::recursive_mutex> held(PdfLibrary::mutex());
  // `call` locks the mutex this thread already holds; a plain mutex would deadlock here.
  EXPECT_EQ((*library)->call(&PdfiumFunctions::FPDF_GetPageCount, nullptr), 42);
}

TEST(PdfLibraryTest, MissingFunctionOrLibraryIsAnError) {
  auto partial = pdf::load_library(NIMBAT_FAKE_PDFIUM_PARTIAL_DIR);
  ASSERT_FALSE(partial.ok());
  EXPECT_NE(partial.error().find("FPDF_RenderPageBitmapWithMatrix"), std::string::npos) << partial.error();

  quillon::testing_util::TempFolder empty;
  // This needs a machine where the loader's own search finds no libpdfium.so, since the bare name
  // is tried next.
  auto missing = pdf::load_library(empty.path().string());
  ASSERT_FALSE(missing.ok());
  // Both attempts are named: the program's folder, then the bare name.
  EXPECT_NE(missing.error().find(empty.path().string() + "/libpdfium.so"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("; libpdfium.so"), std::string::npos) << missing.error();
}

TEST(PdfLibraryTest, MissingLibraryWarningText) {
  EXPECT_EQ(main::missing_pdf_library_message("not found", "/opt/nimbat"),
            "未找到 libpdfium.so（not found）—— PDF 文件内容将无法索引。\n请将 libpdfium.so 放到程序目录：/opt/nimbat，"
            "或运行 scripts/download_pdfium.sh（macOS/Linux）/ scripts/download_pdfium.ps1（Windows）重新获取。");
}

TEST(PdfLibraryTest, PdfiumDirSlot) {
  pdf::set_pdfium_dir("/somewhere");
  EXPECT_EQ(pdf::pdfium_dir(), "/somewhere");
  // The slot is process-wide, so it is cleared to keep the made-up folder from later tests.
  pdf::set_pdfium_dir("");
}

}  // namespace
}  // namespace nimbat
