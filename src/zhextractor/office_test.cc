#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "src/main/testing_log_capture.h"
#include "src/zhextractor/office_common.h"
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
            "Hello world\nHel lo\n第一章 概述\n\n1. Introduction\n\n2、方法\n\n3) Result\n\n它是什么？\n\n3.5%\n\n"
            "2024\n50%\nR&D\npadded\ncell one cell two\n结束。\n\n");
}

// Mend: references are decoded where they stand (they were dropped,
// splitting the text around them), and the text keeps its lines: one per
// paragraph and per table row (a document came out as one line).
TEST(DocxTest, ReferencesAndLines) {
  auto text = extract_docx(fixture("references_and_lines.docx"));
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            "Linux Foundation's IT\n"
            "a & b\n"
            "<tag> \"q\" it's 中文 &#X41;A\n"
            // Undeclared entities and numbers that are no character stay.
            "&nbsp; &#0; &#xD800;\n"
            "line one\nline two\n"
            // The empty paragraph adds no line; a cell's paragraphs and a
            // table inside it stay on the row's line.
            "r1c1 more inner\n"
            "r2c1 r2c2\n"
            "after\n");
}

TEST(OfficeTextLayoutTest, RunsLinesAndReferences) {
  struct Case {
    const char* xml;
    const char* word;
    const char* slide;
  };
  const Case cases[] = {
      {"<p><t>a</t><t>b</t></p><p><t>c</t></p>", "a b\nc\n", "a b\nc\n"},
      {"<p><t> x &amp;amp; </t></p>", "x &amp;\n", "x &amp;\n"},
      {"<p><t>&#x1F600;&#128512;</t></p>", "\U0001F600\U0001F600\n", "\U0001F600\U0001F600\n"},
      {"<p><t>&apos;</t></p>", "'\n", "'\n"},
      // Only a paragraph's end, a row's end and a break end a line.
      {"<p><t>a</t><tab/><t>b</t><br/><t>c</t><cr/></p>", "a b\nc\n", "a b\nc\n"},
      {"<tr><tc><p><t>1</t></p><p><t>2</t></p></tc><tc><p><t>3</t></p></tc></tr><p><t>4</t></p>",
       "1 2 3\n4\n", "1 2 3\n4\n"},
      // White space alone: an empty run; U+3000 counts only for slides.
      {"<p><t> </t><t>\u3000</t></p><p></p>", "\u3000\n", ""},
      {"<p><t>结束。</t><t>next</t></p>", "结束。\n\nnext\n", "结束。 next\n"},
  };
  for (const Case& c : cases) {
    for (const auto runs : {OfficeTextLayout::Runs::kWord, OfficeTextLayout::Runs::kSlide}) {
      const bool word = runs == OfficeTextLayout::Runs::kWord;
      SCOPED_TRACE(std::string(c.xml) + (word ? " (word)" : " (slide)"));
      std::string out;
      OfficeTextLayout layout(out, runs);
      XmlPullReader reader(c.xml, /*trim_text=*/false);
      for (auto event = reader.next(); event.ok() && event->kind != XmlEventKind::kEof; event = reader.next()) {
        layout.add(*event);
      }
      layout.end_line();
      EXPECT_EQ(out, word ? c.word : c.slide);
    }
  }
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
  EXPECT_EQ(*text, "Second slide\nmore\n\nFirst & foremost\n\nbefore after\n\nTenth\n\n");
  EXPECT_THAT(warnings, testing::StartsWith("Warning: XML parsing error: expected </p:sp>, found </a:p>"));
  EXPECT_EQ(warnings.back(), '\n');
}

// Mend: as in Word documents, references are decoded and every
// paragraph, break and table row ends its line.
TEST(PptxTest, ReferencesAndLines) {
  auto text = extract_pptx(fixture("references_and_lines.pptx"));
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, "Linux Foundation's IT\nQ&A \u2014 \u263A\nup\ndown\nc1 c2\nd1\n\nnext\n\n");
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
  // A line per row, the spaces after its last text dropped; a blank line
  // after the sheet.
  const std::string data_sheet =
      "x  1.5\n"                               // A1 x, B1 empty, C1 1.5
      "true\n"                                 // A2 TRUE, B2 styled but empty, C2
      "\n"                                     // row 3 empty
      "45292 3 0.1\n"                          // a date (1 January 2024), 3.0, 0.1
      "rich text & more inline\n"              // rich shared string, inline string, error value
      "100000000000000000000 -2.5 formula\n"   // 1E+20 written out, formula text
      "false 0.30000000000000004 0.0000001\n"  // shortest round-trip decimals
      "\n";
  // Then the empty sheet, the hidden sheet and the chart sheet.
  EXPECT_EQ(*text, data_sheet + "\n\n" + "x\n\n" + "\n\n");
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
