#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "src/main/testing_log_capture.h"
#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::zhextractor {
namespace {

using namespace std::string_literals;
using testing_util::fixture;
using testing_util::Language;
using testing_util::TempFile;

TEST(BreaksParagraphTest, HeadingsAndSentenceEnds) {
  struct Case {
    const char* run;
    bool breaks;
  };
  const Case cases[] = {
      {"第一章 概述", true}, {"一、总则", true},      {"十", true},
      {"1. Introduction", true}, {"2、方法", true}, {"3) Result", true},
      {"12。", true},            {"3.5%", true},    {"它是什么？", true},
      {"注意！", true},          {"如下：", true},  {"其一；", true},
      {"结束。  ", true},        {"  第二节", true}, {"2024", false},
      {"50%", false},            {"１. 全角", false}, {"Hello", false},
      {"", false},               {"   ", false},     {"what?", false},
      {"\u3000一\u3000", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(breaks_paragraph(c.run), c.breaks) << c.run;
  }
}

TEST(OfficeTempFileTest, LockFilesByNameAndExtension) {
  EXPECT_TRUE(is_office_temp_file("/d/~$Report.docx"));
  EXPECT_TRUE(is_office_temp_file("/d/~$Report.DOCX"));
  EXPECT_TRUE(is_office_temp_file("~$a.xls"));
  EXPECT_TRUE(is_office_temp_file("~$a.PpT"));
  EXPECT_FALSE(is_office_temp_file("/d/Report.docx"));
  EXPECT_FALSE(is_office_temp_file("/d/~$notes.txt"));
  EXPECT_FALSE(is_office_temp_file("/d/~$noext"));
  EXPECT_FALSE(is_office_temp_file("/d/~Report.docx"));
  EXPECT_FALSE(is_office_temp_file("/d/~$\xFF.docx"));
  EXPECT_FALSE(is_office_temp_file("/"));
}

TEST(DocxTest, RunsReferencesAndSeparators) {
  auto text = extract_docx(fixture("runs_and_breaks.docx"));
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            "Hello world Hel lo 第一章 概述\n\n1. Introduction\n\n2、方法\n\n3) Result\n\n它是什么？\n\n3.5%\n\n"
            "2024 50% R D padded cell one cell two 结束。\n\n");
}

TEST(DocxTest, FailuresReturnNoText) {
  for (const char* name : {"mismatched_end_tag.docx", "no_document_part.docx", "method_stored.zip"}) {
    SCOPED_TRACE(name);
    auto text = extract_docx(fixture(name));
    ASSERT_FALSE(text.ok());
    EXPECT_FALSE(text.error().text().empty());
  }
  auto mismatched = extract_docx(fixture("mismatched_end_tag.docx"));
  EXPECT_THAT(mismatched.error().text(), testing::HasSubstr("expected </w:t>, found </w:r>"));
  auto missing = extract_docx(fixture("no_document_part.docx"));
  EXPECT_THAT(missing.error().text(), testing::HasSubstr("not found"));
  TempFile not_zip("plain.docx", "just text, no archive");
  EXPECT_FALSE(extract_docx(not_zip.str()).ok());
}

TEST(DocxTest, LockFileIsNotOpened) {
  // The lock file does not exist: the name alone decides.
  Language english(testing_util::kEnglish);
  auto text = extract_docx("/nowhere/~$Report.DOCX");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "Temporary file: /nowhere/~$Report.DOCX");
  Language chinese(testing_util::kChinese);
  EXPECT_EQ(extract_pptx("/nowhere/~$a.pptx").error().text(), "临时文件：/nowhere/~$a.pptx");
  EXPECT_EQ(extract_xlsx("/nowhere/~$a.xlsx").error().text(), "临时文件：/nowhere/~$a.xlsx");
}

TEST(DocxTest, LogsTheFile) {
  nimbat::testing_util::LogCapture capture;
  (void)extract_docx(fixture("runs_and_breaks.docx"));
  EXPECT_THAT(capture.messages(LogLevel::kInfo),
              testing::ElementsAre("Parsing Word Document: " + fixture("runs_and_breaks.docx") + "..."));
}

TEST(PptxTest, SlidesInArchiveOrderAndMalformedSlideWarns) {
  testing::internal::CaptureStderr();
  auto text = extract_pptx(fixture("slide_order.pptx"));
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text.ok()) << text.error().text();
  // slide2 stands before slide1 in the archive; slide3 has a stray end tag
  // and keeps the text on both sides of it; whitespace-only runs add nothing.
  EXPECT_EQ(*text, "Second slide more \n\nFirst foremost \n\nbefore after \n\nTenth \n\n");
  EXPECT_THAT(warnings, testing::StartsWith("Warning: XML parsing error: expected </p:sp>, found </a:p>"));
  EXPECT_EQ(warnings.back(), '\n');
}

TEST(PptxTest, NoSlidesGivesEmptyTextAndBrokenArchivesFail) {
  auto empty = extract_pptx(fixture("no_slides.pptx"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(extract_pptx(fixture("nothing_here.pptx")).ok());
  TempFile not_zip("plain.pptx", "PK but not really");
  EXPECT_FALSE(extract_pptx(not_zip.str()).ok());
}

TEST(DocTest, PrintableAsciiWords) {
  std::string utf16 = "\xFF\xFE"s;
  for (char c : std::string("Hello world a 中")) {
    utf16 += c;
    utf16 += '\0';
  }
  TempFile file("~$notes.doc", utf16 + "\r\n\x01tab\there\n\n  x yz  ");
  auto text = extract_doc(file.path());
  ASSERT_TRUE(text.ok());
  // "a" and "x" are one letter; the Chinese bytes and the controls vanish
  // without a gap, joining "tab" and "here".
  EXPECT_EQ(*text, "Hello world tabhere yz");
  EXPECT_FALSE(extract_doc("/nowhere/missing.doc").ok());
}

TEST(XlsxTest, CellsSheetsAndNumbers) {
  auto text = extract_xlsx(fixture("cells.xlsx"));
  ASSERT_TRUE(text.ok()) << text.error().text();
  const std::string data_sheet =
      "x  1.5 "                               // A1 x, B1 empty, C1 1.5
      "true   "                               // A2 TRUE, B2 styled but empty, C2
      "   "                                   // row 3 empty
      "45292 3 0.1 "                          // a date (1 January 2024), 3.0, 0.1
      "rich text & more inline  "             // rich shared string, inline string, error value
      "100000000000000000000 -2.5 formula "   // 1E+20 written out, formula text
      "false 0.30000000000000004 0.0000001 "  // shortest round-trip decimals
      "\n\n";
  // Then the empty sheet, the hidden sheet and the chart sheet.
  EXPECT_EQ(*text, data_sheet + "\n\n" + "x \n\n" + "\n\n");
}

TEST(XlsxTest, FailuresDiscardTheSheetsRead) {
  auto bad_index = extract_xlsx(fixture("bad_shared_index.xlsx"));
  ASSERT_FALSE(bad_index.ok());
  EXPECT_THAT(bad_index.error().text(), testing::HasSubstr("shared string"));
  // A1 and XFD1048576 span 17 billion cells: refused before the walk.
  auto huge = extract_xlsx(fixture("huge_range.xlsx"));
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error().text(), testing::HasSubstr("too large"));
  EXPECT_FALSE(extract_xlsx(fixture("runs_and_breaks.docx")).ok());
  EXPECT_EQ(extract_xlsx("/nowhere/book.xlsx").error().text(),
            "Xlsx error: I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(extract_docx("/nowhere/book.docx").error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nimbat::zhextractor
