// Tests only: fixture paths, temporary files and the interface language.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/common/testing/test_util.h"
#include "src/main/pdf_library.h"
#include "src/main/ui_state.h"

namespace nimbat::zhextractor::testing_util {

inline std::string fixture(std::string_view name) {
  return (std::filesystem::path(NIMBAT_ZHEXTRACTOR_TESTDATA_DIR) / name).string();
}

// A file with `bytes` in a fresh folder that lives as long as the object.
class TempFile {
 public:
  TempFile(std::string_view name, std::string_view bytes) : path_(folder_.path() / name) {
    quillon::testing_util::write_file(path_, bytes);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  quillon::testing_util::TempFolder folder_;
  std::filesystem::path path_;
};

// Sets the interface language for the life of the object.
class Language {
 public:
  explicit Language(uint8_t value) : previous_(UI_LANGUAGE.load()) { UI_LANGUAGE.store(value); }
  ~Language() { UI_LANGUAGE.store(previous_); }

 private:
  uint8_t previous_;
};

// The process's PDF library, pointed first at the folder where
// scripts/download_pdfium.sh puts it (NIMBAT_PDFIUM_DIR, else the script's
// default folder). Without the library there the load fails, as in CI, and
// the tests that need it skip.
inline const quillon::Result<const PdfLibrary*, std::string>& process_pdf_library() {
  static const quillon::Result<const PdfLibrary*, std::string>* library = [] {
    const char* env = std::getenv("NIMBAT_PDFIUM_DIR");
    const std::string dir = env ? env : NIMBAT_PDFIUM_DEFAULT_DIR;
    if (std::filesystem::exists(std::filesystem::path(dir) / "libpdfium.so")) pdf::set_pdfium_dir(dir);
    return new quillon::Result<const PdfLibrary*, std::string>(pdf::library());
  }();
  return *library;
}

inline constexpr uint8_t kEnglish = 1;
inline constexpr uint8_t kChinese = 0;

}  // namespace nimbat::zhextractor::testing_util
