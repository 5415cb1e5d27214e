/*
 * Runs extract_text on real files and compares the text or the error that comes back. Small inputs
 * are written to a temporary folder under a chosen name; office documents come from fixtures,
 * copied when the name matters, because the name decides which reader runs. Besides ordinary
 * content the tests cover unreadable, special, oversized and hostile files, which must end as
 * errors and not hang or give a text. The last test replays stored fuzz inputs through the check
 * functions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/common/testing/fuzz_corpus.h"
#include "src/zhextractor/limits.h"
#include "src/zhextractor/test_support.h"
#include "src/zhextractor/zhextractor.h"
#include "src/zhextractor/zhextractor_fuzz_check.h"

namespace nimbat::zhextractor {
namespace {

using testing_util::fixture;
using testing_util::Language;

// Folds a failure into the returned string, so that a comparison with the expected text fails and
// shows the error.
std::string extract_named(std::string_view name, std::string_view bytes) {
  quillon::testing_util::TempFolder folder;
  const auto path = folder.path() / name;
  quillon::testing_util::write_file(path, bytes);
  auto text = extract_text(path);
  return text.ok() ? *text : "error: " + text.error().text();
}

// The same bytes go in under different names, and the markup tells which reader ran: Markdown
// loses its asterisks and gains a blank line, HTML has each tag turned into a space, plain text is
// unchanged.
TEST(ExtractTextTest, DispatchByLowerCasedExtension) {
  const std::string markdown = "*a* b";
  const std::string html = "<b>x</b>";
  struct Case {
    const char* name;
    const std::string& bytes;
    const char* text;
  };
  // Names without a known extension, and "markdown" written in full, fall through to the
  // plain-text reader. So does "xml", which keeps its tags.
  const Case cases[] = {
      {"README.MD", markdown, "a b\n\n"},
      {"notes.md", markdown, "a b\n\n"},
      {"notes.markdown", markdown, "*a* b"},
      {"Report.TXT", markdown, "*a* b"},
      {"data.Json", markdown, "*a* b"},
      {"a.LOG", markdown, "*a* b"},
      {".gitignore", markdown, "*a* b"},
      {"Makefile", markdown, "*a* b"},
      {"name.", markdown, "*a* b"},
      {"archive.tar.gz", markdown, "*a* b"},
      {"page.HTML", html, " x "},
      {"page.htm", html, " x "},
      {"page.xml", html, "<b>x</b>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_named(c.name, c.bytes), c.text) << c.name;
  }
}

// Regression: a file the program may not read must fail as an extraction
// error whatever its reader, never give a text (an empty one included). Run
// by an unprivileged process, since permissions do not stop the superuser.
TEST(ExtractTextTest, FilesThatMayNotBeReadAreExtractionErrors) {
  // The folder is opened to other users so that the refusal comes from the files' own mode 0 and
  // not from the folder.
  quillon::testing_util::TempFolder folder;
  ::chmod(folder.path().c_str(), 0755);
  // One file or more per reader. The pptx entry can hold a Word fixture because its content is not
  // meant to be reached.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "text"},
      {"a.md", "*a*"},
      {"a.html", "<b>x</b>"},
      {"a.doc", "Hello words"},
      {"empty.txt", ""},
      {"a.docx", quillon::testing_util::read_file(fixture("runs_and_breaks.docx"))},
      {"a.xlsx", quillon::testing_util::read_file(fixture("cells.xlsx"))},
      {"a.pptx", quillon::testing_util::read_file(fixture("runs_and_breaks.docx"))},
      {"a.pdf", "%PDF-1.4"},
  };
  for (const auto& [name, bytes] : files) {
    quillon::testing_util::write_file(folder.path() / name, bytes);
    ::chmod((folder.path() / name).c_str(), 0);
  }
  // The process without privileges just reports one line per file as text; the expectations are
  // checked out here.
  const std::optional<std::string> report = quillon::testing_util::run_unprivileged([&] {
    std::string text;
    for (const auto& [name, bytes] : files) {
      auto extracted = extract_text(folder.path() / name);
      text += name + (extracted.ok() ? ": text\n" : ": error " + extracted.error().text() + "\n");
    }
    return text;
  });
  if (!report) GTEST_SKIP() << "cannot run as an unprivileged user";
  for (const auto& [name, bytes] : files) {
    // The colon right after the name keeps "a.doc" from matching the line of "a.docx".
    EXPECT_NE(report->find(name + ": error "), std::string::npos) << *report;
  }
}

TEST(ExtractTextTest, OfficeFormatsByExtension) {
  auto docx = extract_text(fixture("runs_and_breaks.docx"));
  ASSERT_TRUE(docx.ok());
  // Only the beginning is compared, so the fixture may hold more text after it.
  EXPECT_TRUE(docx->starts_with("Hello world\n"));
  auto xlsx = extract_text(fixture("cells.xlsx"));
  ASSERT_TRUE(xlsx.ok());
  EXPECT_TRUE(xlsx->starts_with("x  1.5\ntrue\n"));
  // The same archive under another name is only bytes.
  EXPECT_EQ(extract_named("book.bin", "PK\x03\x04"), "PK\x03\x04");
}

// A Linux file name may be any bytes: every reader opens the raw path, and
// only the texts shown to people carry it as Unicode (U+FFFD for the rest).
TEST(ExtractTextTest, PathsThatAreNotUnicode) {
  // Error texts depend on the language in force, and the one compared at the end is English.
  // PdfPagesAreJoined sets no language and expects Chinese.
  Language english(testing_util::kEnglish);
  EXPECT_EQ(extract_named("bad\xFF.md", "# x"), "x\n\n");
  EXPECT_EQ(extract_named("bad\xFF.txt", "fine"), "fine");
  // These bytes are no Word file, yet the doc reader gives them back as text.
  EXPECT_EQ(extract_named("bad\xFF.doc", "fine words"), "fine words");
  EXPECT_EQ(extract_named("bad\xFF.html", "<p>fine</p>"), " fine ");
  // The fixtures have ordinary names, so a copy is needed to put raw bytes in the path.
  const auto copy_named = [](const quillon::testing_util::TempFolder& folder, const std::string& from,
                             const std::string& name) {
    const auto to = folder.path() / name;
    std::filesystem::copy_file(from, to);
    return to;
  };
  quillon::testing_util::TempFolder folder;
  auto docx = extract_text(copy_named(folder, fixture("runs_and_breaks.docx"), "r\xE9sum\xE9.docx"));
  ASSERT_TRUE(docx.ok()) << docx.error().text();
  EXPECT_TRUE(docx->starts_with("Hello world\n"));
  auto xlsx = extract_text(copy_named(folder, fixture("cells.xlsx"), "\xFF\xFE.xlsx"));
  ASSERT_TRUE(xlsx.ok()) << xlsx.error().text();
  EXPECT_TRUE(xlsx->starts_with("x  1.5\ntrue\n"));
  auto pptx = extract_text(copy_named(folder, fixture("slide_order.pptx"), "s\xC0.pptx"));
  ASSERT_TRUE(pptx.ok()) << pptx.error().text();
  // An error names the file in text form.
  std::filesystem::create_directory(folder.path() / "d\xFF");
  // The content is a valid document that was read above under another name, so the refusal comes
  // from the "~$" at the start of the file name.
  auto lock_file = extract_text(copy_named(folder, fixture("runs_and_breaks.docx"), "d\xFF/~$lock.docx"));
  ASSERT_FALSE(lock_file.ok());
  EXPECT_EQ(lock_file.error().text(), "Temporary file: " + (folder.path() / "d\uFFFD/~$lock.docx").string());
}

TEST(ExtractTextTest, SpecialFilesAreNeverRead) {
  Language english(testing_util::kEnglish);
  quillon::testing_util::TempFolder folder;
  // A FIFO nobody writes to would block a plain open for ever.
  const auto fifo = folder.path() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = extract_text(fifo);
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error().text(), "Failed to read file");
  // The text shown to people stays general; the reason is kept in the cause.
  EXPECT_NE(from_fifo.error().cause()->find("not a regular file"), std::string::npos);
  // A device and a folder.
  EXPECT_FALSE(extract_text("/dev/zero").ok());
  std::filesystem::create_directory(folder.path() / "folder.docx");
  EXPECT_FALSE(extract_text(folder.path() / "folder.docx").ok());
  // The docx reader opens files by a different route than plain text, so the FIFO is tried there
  // too.
  const auto fifo_docx = folder.path() / "pipe.docx";
  ASSERT_EQ(::mkfifo(fifo_docx.c_str(), 0600), 0);
  EXPECT_FALSE(extract_text(fifo_docx).ok());
}

TEST(ExtractTextTest, FilesAboveTheLimitAreRefusedUnread) {
  Language english(testing_util::kEnglish);
  quillon::testing_util::TempFolder folder;
  // One name per reader, since each has to apply the limit itself.
  for (const char* name : {"huge.txt", "huge.md", "huge.docx", "huge.xlsx", "huge.doc"}) {
    // Sparse: costs no disk.
    const auto path = folder.path() / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the limit is the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxFileBytes + 1)), 0);
    ::close(fd);
    auto text = extract_text(path);
    ASSERT_FALSE(text.ok()) << name;
    EXPECT_EQ(text.error().text(), "File exceeds the 256 MiB extraction limit") << name;
  }
}

TEST(ExtractTextTest, BombsAndDeepNestingEndAsErrors) {
  // A document part that inflates at a ratio no document has.
  quillon::testing_util::TempFolder folder;
  // The archive is copied to a docx name so that the Word reader opens it.
  const auto docx = folder.path() / "bomb.docx";
  std::filesystem::copy_file(fixture("ratio_bomb.zip"), docx);
  auto inflated = extract_text(docx);
  ASSERT_FALSE(inflated.ok());
  // rfind with position 0 matches only at the start, which leaves the rest of the message open.
  EXPECT_EQ(inflated.error().text().rfind("Zip entry too large", 0), 0u) << inflated.error().text();
  auto deep = extract_text(fixture("deep_nesting.docx"));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "XML parsing error: elements nested deeper than 1024");
}

TEST(ExtractTextTest, PdfPagesAreJoined) {
  // Without the library at start-up every PDF fails with the same text.
  const bool loaded = testing_util::process_pdf_library().ok();
  auto pdf = extract_text(fixture("three_pages.pdf"));
  // Either outcome is checked: with no library the test ends after comparing the error.
  if (!loaded) {
    ASSERT_FALSE(pdf.ok());
    EXPECT_EQ(pdf.error().text(), "打开 PDF 失败: " + fixture("three_pages.pdf"));
    return;
  }
  ASSERT_TRUE(pdf.ok()) << pdf.error().text();
  // Each page is followed by two newlines, an empty one included: the second page adds nothing but
  // its own two, which makes four in a row.
  EXPECT_EQ(*pdf, "Page one text\n\n\n\nPage three text\n\n");
}

// There are no expected values here: each stored input goes to the check function for its format.
// The corpus folder is a macro that must be defined when this is compiled.
TEST(ZhextractorFuzzCheckTest, ReplaysTheCorpora) {
  const std::filesystem::path corpus(NIMBAT_ZHEXTRACTOR_FUZZ_CORPUS_DIR);
  quillon::testing_util::replay_corpus(corpus / "xml", [](const std::string& data) {
    check_xml_input(quillon::testing_util::as_bytes(data));
  });
  quillon::testing_util::replay_corpus(corpus / "zip", [](const std::string& data) {
    check_zip_input(quillon::testing_util::as_bytes(data));
  });
  quillon::testing_util::replay_corpus(corpus / "deflate64", [](const std::string& data) {
    check_deflate64_input(quillon::testing_util::as_bytes(data));
  });
  quillon::testing_util::replay_corpus(corpus / "xlsx", [](const std::string& data) {
    check_xlsx_input(quillon::testing_util::as_bytes(data));
  });
  quillon::testing_util::replay_corpus(corpus / "charset", [](const std::string& data) {
    check_charset_input(quillon::testing_util::as_bytes(data));
  });
}

}  // namespace
}  // namespace nimbat::zhextractor
