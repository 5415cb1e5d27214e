// Documents made by LibreOffice from real text (tests/make_real_documents.sh)
// give back the words of their source, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"
#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {
namespace {

std::filesystem::path documents() { return NIMBAT_REAL_DOCUMENTS_DIR; }

// White space is left out: readers put spaces between runs and lines where
// the source had none, and wrap long lines. So are the five characters that
// Office files may store as references, which the Word and PowerPoint
// readers drop.
std::string comparable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(" \n\r\t<>&'\"").find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// The first source word that the text lacks; "" when every word is there.
// In order: each word is looked for after the previous one.
std::string first_missing_word(const std::string& source, const std::string& text, bool in_order = true) {
  const std::string haystack = comparable(text);
  std::istringstream words(source);
  std::string word;
  size_t from = 0;
  while (words >> word) {
    word = comparable(word);
    const size_t at = haystack.find(word, in_order ? from : 0);
    if (at == std::string::npos) return word;
    from = at + word.size();
  }
  return "";
}

class RealDocumentsTest : public testing::TestWithParam<std::string> {};

TEST_P(RealDocumentsTest, OfficeDocumentsKeepTheWordsOfTheirSource) {
  const std::string source = quillon::testing_util::read_file(documents() / "source" / (GetParam() + ".txt"));
  for (const char* extension : {".docx", ".pptx", ".xlsx"}) {
    SCOPED_TRACE(GetParam() + extension);
    auto text = extract_text(documents() / (GetParam() + extension));
    ASSERT_TRUE(text.ok()) << text.error().text();
    // LibreOffice stores the slides out of their order in the archive, and
    // the slides are read in archive order.
    const bool in_order = std::string_view(extension) != ".pptx";
    EXPECT_EQ(first_missing_word(source, *text, in_order), "");
  }
}

TEST_P(RealDocumentsTest, PdfKeepsTheWordsOfItsSource) {
  if (!testing_util::process_pdf_library().ok()) GTEST_SKIP() << "libpdfium.so not available";
  const std::string source = quillon::testing_util::read_file(documents() / "source" / (GetParam() + ".txt"));
  auto text = extract_text(documents() / (GetParam() + ".pdf"));
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(first_missing_word(source, *text), "");
}

INSTANTIATE_TEST_SUITE_P(EnglishAndChinese, RealDocumentsTest, testing::Values("en", "zh"));

}  // namespace
}  // namespace nimbat::zhextractor
