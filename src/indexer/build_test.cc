#include "src/indexer/build.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "engine/collector/collector.h"
#include "engine/common/io_error.h"
#include "engine/common/testing/test_util.h"
#include "engine/common/text_forms.h"
#include "engine/directory/mmap_directory.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/query/term_query.h"
#include "engine/searcher/index_reader.h"
#include "src/indexer/extraction_pipeline.h"
#include "src/indexer/file_types.h"
#include "src/indexer/manifest.h"
#include "src/indexer/schema.h"
#include "src/indexer/testing/index_contents.h"
#include "src/main/pdf_library.h"
#include "src/main/testing_log_capture.h"
#include "src/zhextractor/pdf_helper.h"

namespace nimbat::indexer {
namespace {

namespace fs = std::filesystem;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using quillon::testing_util::write_file;
using nimbat::testing_util::LogCapture;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The PDF library where scripts/download_pdfium.sh puts it, chosen before any
// test loads the library (once per process). Without it a stand-in that
// refuses every document is loaded: PDFs still go to the helper processes,
// fail to open and are indexed by name only; the tests that need their text
// say so.
bool kHavePdfLibrary = false;
class PdfLibraryEnvironment : public testing::Environment {
  void SetUp() override {
    if (!fs::exists(fs::path(NIMBAT_PDFIUM_DEFAULT_DIR) / "libpdfium.so")) {
      pdf::set_pdfium_dir(NIMBAT_FAKE_PDFIUM_DIR);
      return;
    }
    pdf::set_pdfium_dir(NIMBAT_PDFIUM_DEFAULT_DIR);
    kHavePdfLibrary = pdf::library().ok();
  }
};
[[maybe_unused]] testing::Environment* const kPdfEnvironment =
    testing::AddGlobalTestEnvironment(new PdfLibraryEnvironment);

void set_mtime(const fs::path& path, int64_t seconds, int64_t nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct BuildRun {
  quillon::Result<void, std::string> result;
  std::vector<IndexEvent> events;

  std::vector<index_event::Progress> progress() const {
    std::vector<index_event::Progress> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<index_event::Progress>(&e)) out.push_back(*p);
    }
    return out;
  }
  const IndexInfo* done() const {
    if (events.empty()) return nullptr;
    const auto* d = std::get_if<index_event::Done>(&events.back());
    return d ? &d->info : nullptr;
  }
  // "S", "P", "D", "F", "R" per event, in order.
  std::string shape() const {
    std::string out;
    for (const auto& e : events) out += "SPDFR"[e.index()];
    return out;
  }
};

// Documents of the index, deleted ones left out.
uint64_t alive_docs(const quillon::Searcher& s) {
  uint64_t docs = 0;
  for (const quillon::SegmentReader& reader : s.segment_readers()) docs += reader.num_docs();
  return docs;
}

// Records of the indexer's own target at `level`.
std::vector<std::string> indexer_messages(const LogCapture& log, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    if (r.level == level && r.target == "nimbat_search::indexer") out.push_back(r.message);
  }
  return out;
}

class BuildTest : public testing::Test {
 protected:
  BuildTest() { fs::create_directories(folder_); }

  BuildRun build(bool filter_dev_dir = false) {
    auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
    BuildRun run{build_index(folder_.native(), "docs", kId, data_, tx, filter_dev_dir), {}};
    for (auto e = rx.try_recv(); e.status == quillon::RecvStatus::kOk; e = rx.try_recv()) {
      run.events.push_back(std::move(*e.value));
    }
    return run;
  }

  void add(const std::string& relative, std::string_view content) {
    fs::create_directories((folder_ / relative).parent_path());
    write_file(folder_ / relative, content);
  }
  std::string path_of(const std::string& relative) const { return (folder_ / relative).string(); }
  fs::path index_dir() const { return data_ / "indices" / kId; }

  // A fresh searcher over the committed index.
  std::shared_ptr<const quillon::Searcher> searcher() const {
    auto directory = quillon::MmapDirectory::open(index_dir());
    EXPECT_TRUE(directory.ok());
    auto index = quillon::Index::open(std::move(directory).value());
    EXPECT_TRUE(index.ok());
    auto reader = quillon::IndexReaderBuilder(*index).reload_policy(quillon::ReloadPolicy::kManual).build();
    EXPECT_TRUE(reader.ok());
    return reader->searcher();
  }

  uint64_t count(const quillon::Searcher& s, std::string_view field, std::string_view text) const {
    const quillon::Term term = quillon::Term::from_text(s.schema().get_field(field).value(), text);
    auto counted = s.search(quillon::TermQuery(term, quillon::IndexRecordOption::kBasic), quillon::CountCollector());
    EXPECT_TRUE(counted.ok());
    return counted.ok() ? *counted : 0;
  }
  // Documents whose `field` holds `word` as the segmenting analyser cuts it.
  uint64_t count_word(const quillon::Searcher& s, std::string_view field, std::string_view word) const {
    auto analyzer = s.index().tokenizers().get("jieba_nohmm");
    EXPECT_TRUE(analyzer.has_value());
    auto stream = analyzer->token_stream(word);
    const quillon::Token* token = stream->next();
    EXPECT_NE(token, nullptr) << word;
    return token ? count(s, field, token->text) : 0;
  }
  uint64_t docs_of(std::string_view path) const { return count(*searcher(), kFieldPath, path); }

  // The stored values of the one document of `path`, by field name.
  std::map<std::string, std::string> stored(std::string_view path) const {
    auto s = searcher();
    const quillon::Term term = quillon::Term::from_text(s->schema().get_field(kFieldPath).value(), path);
    auto found = s->search(quillon::TermQuery(term, quillon::IndexRecordOption::kBasic), quillon::DocSetCollector());
    EXPECT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 1u);
    std::map<std::string, std::string> out;
    if (!found.ok() || found->empty()) return out;
    auto doc = s->doc(*found->begin());
    EXPECT_TRUE(doc.ok());
    for (const auto& [field, value] : doc->field_values()) {
      const std::string& name = s->schema().get_field_name(field);
      const quillon::ValueView view = quillon::decode_compact_value(value);
      if (auto text = view.as_str()) out[name] = std::string(*text);
      if (auto number = view.as_u64()) out[name] = std::to_string(*number);
    }
    return out;
  }

  TempFolder dir_;
  fs::path folder_ = dir_.path() / "docs";
  fs::path data_ = dir_.path() / "data";
};

TEST_F(BuildTest, FirstBuildIndexesEveryScannedFile) {
  add("a.txt", "alpha words");
  add("notes/b.md", "# bravo heading\n\ncharlie text");
  add("web/c.html", "<p>delta <b>echo</b></p>");
  add("photo.jpeg", "not indexed");
  set_mtime(folder_ / "a.txt", 1'700'000'000, 999'000'000);
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.shape(), "SPPPD");
  const auto progress = run.progress();
  EXPECT_EQ(progress[0], (index_event::Progress{"a.txt", 1, 3}));
  EXPECT_EQ(progress[1], (index_event::Progress{"b.md", 2, 3}));
  EXPECT_EQ(progress[2], (index_event::Progress{"c.html", 3, 3}));
  ASSERT_NE(run.done(), nullptr);
  EXPECT_EQ(run.done()->id, kId);
  EXPECT_EQ(run.done()->name, "docs");
  EXPECT_EQ(run.done()->folder_path, folder_.string());
  EXPECT_EQ(run.done()->index_path, index_dir().string());
  EXPECT_EQ(run.done()->file_count, 3u);
  EXPECT_GT(run.done()->size_bytes, 0u);

  EXPECT_EQ(indexer_messages(log, LogLevel::kInfo),
            (std::vector<std::string>{"扫描完成，找到 3 个文件", "全量构建索引「docs」：共 3 个文件",
                                      "Indexed: " + path_of("a.txt") + ". Content length: 11",
                                      "Indexed: " + path_of("notes/b.md") + ". Content length: 29",
                                      "Indexed: " + path_of("web/c.html") + ". Content length: 12"}));

  const auto manifest = IndexManifest::load(index_dir());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files.at(path_of("a.txt")), (FileMeta{11, 1'700'000'000'999}));

  auto s = searcher();
  for (const char* file : {"a.txt", "notes/b.md", "web/c.html"}) EXPECT_EQ(count(*s, kFieldPath, path_of(file)), 1u);
  for (const char* word : {"alpha", "bravo", "charlie", "delta", "echo"}) {
    EXPECT_EQ(count_word(*s, kFieldContent, word), 1u) << word;
  }
  EXPECT_EQ(count(*s, kFieldFileType, "text"), 2u);
  EXPECT_EQ(count(*s, kFieldFileType, "markup"), 1u);
  EXPECT_EQ(count_word(*s, kFieldFilename, "notes"), 0u);  // the folder is not part of the name

  const auto a = stored(path_of("a.txt"));
  EXPECT_EQ(a.at("filename"), "a.txt");
  EXPECT_EQ(a.at("content"), "alpha words");
  EXPECT_EQ(a.at("file_type"), "text");
  EXPECT_EQ(a.at("file_size"), "11");
  EXPECT_EQ(a.at("modified_ts"), "1700000000");
  EXPECT_EQ(a.count("path_hash"), 0u);  // a fast field only
}

TEST_F(BuildTest, NoChangeOpensNothingAndRewritesNothing) {
  add("a.txt", "alpha");
  add("b.txt", "bravo");
  ASSERT_TRUE(build().result.ok());
  const std::string manifest_bytes = read_file(index_dir() / "manifest.json");
  struct stat before {};
  ASSERT_EQ(::stat((index_dir() / "manifest.json").c_str(), &before), 0);

  // Another writer holds the lock all along: an update with nothing to do
  // never asks for it.
  auto index = quillon::Index::open(quillon::MmapDirectory::open(index_dir()).value()).value();
  auto holder = quillon::IndexWriter::create(index, 1, kWriterMemoryBudget);
  ASSERT_TRUE(holder.ok());
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.shape(), "SD");
  EXPECT_EQ(run.done()->file_count, 2u);
  EXPECT_EQ(indexer_messages(log, LogLevel::kInfo),
            (std::vector<std::string>{"扫描完成，找到 2 个文件", "增量更新「docs」：新增/变更 0，删除 0，未变 2",
                                      "「docs」无文件变更，索引已是最新"}));
  struct stat after {};
  ASSERT_EQ(::stat((index_dir() / "manifest.json").c_str(), &after), 0);
  EXPECT_EQ(read_file(index_dir() / "manifest.json"), manifest_bytes);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(BuildTest, TouchedFileIsReindexedAsOneDocument) {
  add("a.txt", "alpha");
  add("b.txt", "bravo");
  set_mtime(folder_ / "a.txt", 1'600'000'000);
  ASSERT_TRUE(build().result.ok());
  write_file(folder_ / "a.txt", "gamma");  // same size, new time
  set_mtime(folder_ / "a.txt", 1'600'000'100);
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.shape(), "SPD");
  EXPECT_EQ(run.progress()[0], (index_event::Progress{"a.txt", 1, 1}));
  EXPECT_EQ(indexer_messages(log, LogLevel::kInfo)[1], "增量更新「docs」：新增/变更 1，删除 0，未变 1");
  auto s = searcher();
  EXPECT_EQ(count(*s, kFieldPath, path_of("a.txt")), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "gamma"), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "alpha"), 0u);
  EXPECT_EQ(count_word(*s, kFieldContent, "bravo"), 1u);
  EXPECT_EQ(IndexManifest::load(index_dir())->files.at(path_of("a.txt")).modified_ms, 1'600'000'100'000u);
}

TEST_F(BuildTest, DeletedAndRenamedFiles) {
  add("a.txt", "alpha");
  add("b.txt", "bravo");
  add("c.txt", "charlie");
  ASSERT_TRUE(build().result.ok());
  fs::remove(folder_ / "a.txt");
  fs::rename(folder_ / "b.txt", folder_ / "renamed.txt");
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.shape(), "SPD");  // removals send no progress
  EXPECT_EQ(run.progress()[0], (index_event::Progress{"renamed.txt", 1, 1}));
  const auto info = indexer_messages(log, LogLevel::kInfo);
  EXPECT_EQ(info[1], "增量更新「docs」：新增/变更 1，删除 2，未变 1");
  EXPECT_EQ(std::count(info.begin(), info.end(), "删除索引条目: " + path_of("a.txt")), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "删除索引条目: " + path_of("b.txt")), 1);
  auto s = searcher();
  EXPECT_EQ(count(*s, kFieldPath, path_of("a.txt")), 0u);
  EXPECT_EQ(count(*s, kFieldPath, path_of("b.txt")), 0u);
  EXPECT_EQ(count(*s, kFieldPath, path_of("renamed.txt")), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "bravo"), 1u);
  const auto files = IndexManifest::load(index_dir())->files;
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count(path_of("a.txt")), 0u);
}

TEST_F(BuildTest, NamesDifferingOnlyInCaseAreTwoFiles) {
  add("A.txt", "upper alpha");
  add("a.txt", "lower alpha");
  ASSERT_TRUE(build().result.ok());
  auto s = searcher();
  EXPECT_EQ(count(*s, kFieldPath, path_of("A.txt")), 1u);
  EXPECT_EQ(count(*s, kFieldPath, path_of("a.txt")), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "alpha"), 2u);
  EXPECT_EQ(IndexManifest::load(index_dir())->files.size(), 2u);
  // Each keeps its own identity across indexes.
  std::set<uint64_t> hashes;
  for (const quillon::SegmentReader& segment : s->segment_readers()) {
    const auto column = segment.fast_fields().u64_column_path_hash();
    ASSERT_TRUE(column.ok());
    for (uint32_t doc = 0; doc < segment.max_doc(); ++doc) hashes.insert(column->first(doc).value());
  }
  EXPECT_EQ(hashes, (std::set<uint64_t>{path_hash(path_of("A.txt")), path_hash(path_of("a.txt"))}));
  // A change to one of them leaves the other alone.
  add("a.txt", "lower bravo");
  set_mtime(folder_ / "a.txt", 1'800'000'000);
  ASSERT_TRUE(build().result.ok());
  s = searcher();
  EXPECT_EQ(count(*s, kFieldPath, path_of("A.txt")), 1u);
  EXPECT_EQ(count(*s, kFieldPath, path_of("a.txt")), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "alpha"), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "bravo"), 1u);
}

TEST_F(BuildTest, FailedExtractionIndexesTheNameWithEmptyContent) {
  add("broken.docx", "this is no zip archive");
  add("fine.txt", "fine");
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const auto warnings = indexer_messages(log, LogLevel::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("无法提取内容，索引空文本: " + path_of("broken.docx") + " (错误: "))
      << warnings[0];
  for (const auto& message : indexer_messages(log, LogLevel::kInfo)) {
    EXPECT_EQ(message.find("broken.docx"), std::string::npos) << message;
  }
  auto s = searcher();
  EXPECT_EQ(count_word(*s, kFieldFilename, "broken"), 1u);
  EXPECT_EQ(stored(path_of("broken.docx")).at("content"), "");
  EXPECT_EQ(stored(path_of("broken.docx")).at("file_type"), "word");
}

// Regression: no extraction had a time limit, so a PDF that kept the
// library (or its helper) busy stopped the build for good, and the index
// stayed busy. A helper that never answers is killed at the deadline, its
// file is an extraction error with the reader's usual text, and the build
// goes on and ends, its writer lock released.
TEST_F(BuildTest, AHelperThatNeverAnswersCostsOnlyItsFile) {
  ASSERT_TRUE(pdf::library().ok()) << pdf::library().error();
  const fs::path silent = dir_.path() / "silent-helper";
  write_file(silent, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(silent, fs::perms::owner_all);
  zhextractor::set_pdf_helper_program(silent);
  set_extraction_deadline_for_testing(ExtractionDeadlineRule{std::chrono::seconds(3), uint64_t{1} << 30});
  add("stuck.pdf", "%PDF-1.4 a document the helper never finishes");
  add("fine.txt", "fine words");
  LogCapture log;
  const BuildRun run = build();
  set_extraction_deadline_for_testing(std::nullopt);
  zhextractor::set_pdf_helper_program(NIMBAT_PDF_HELPER);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  ASSERT_NE(run.done(), nullptr);
  EXPECT_EQ(run.done()->file_count, 2u);
  EXPECT_EQ(indexer_messages(log, LogLevel::kWarn),
            std::vector<std::string>{"无法提取内容，索引空文本: " + path_of("stuck.pdf") + " (错误: 打开 PDF 失败: " +
                                     path_of("stuck.pdf") + ")"});
  EXPECT_EQ(count_word(*searcher(), kFieldContent, "fine"), 1u);
  EXPECT_EQ(stored(path_of("stuck.pdf")).at("content"), "");
  // Nothing of the build holds the index.
  add("later.txt", "later");
  EXPECT_TRUE(build().result.ok());
}

// Regression: a PDF helper took whatever memory a document asked for (one
// enormous page: 1.1 GB). A document beyond the helper's limit is an
// extraction error with the reader's usual text, and the build goes on.
TEST_F(BuildTest, APdfBeyondTheHelpersMemoryLimitCostsOnlyItsText) {
  if (!kHavePdfLibrary) GTEST_SKIP() << "libpdfium.so not available";
  if (!zhextractor::helper_memory_limit_applies()) GTEST_SKIP() << "no memory limit under AddressSanitizer";
  zhextractor::set_pdf_helper_program(NIMBAT_PDF_HELPER);
  // The library's records of the large page take some 100 MB.
  set_pdf_helper_memory_for_testing(uint64_t{120} << 20);
  fs::copy_file(fs::path(NIMBAT_REAL_DOCUMENTS_DIR) / "../../src/zhextractor/testdata/large_page.pdf",
                folder_ / "large.pdf");
  fs::copy_file(fs::path(NIMBAT_REAL_DOCUMENTS_DIR) / "en.pdf", folder_ / "report.pdf");
  add("notes.txt", "fine words");
  LogCapture log;
  const BuildRun run = build();
  set_pdf_helper_memory_for_testing(std::nullopt);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  ASSERT_NE(run.done(), nullptr);
  EXPECT_EQ(run.done()->file_count, 3u);
  EXPECT_EQ(indexer_messages(log, LogLevel::kWarn),
            std::vector<std::string>{"无法提取内容，索引空文本: " + path_of("large.pdf") + " (错误: 打开 PDF 失败: " +
                                     path_of("large.pdf") + ")"});
  EXPECT_EQ(stored(path_of("large.pdf")).at("content"), "");
  auto s = searcher();
  EXPECT_EQ(count_word(*s, kFieldContent, "freedom"), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "fine"), 1u);
}

// Regression: a file the program may not read was indexed as a document
// with empty text. It is an extraction error, logged, and gets no document
// and no manifest entry, so a later build tries it again. Built by an
// unprivileged process, since permissions do not stop the superuser.
TEST_F(BuildTest, AFileThatMayNotBeReadGetsNoDocument) {
  add("secret.txt", "hidden words");
  add("open.txt", "open words");
  ::chmod(path_of("secret.txt").c_str(), 0);
  fs::create_directories(data_);
  for (const fs::path& dir : {dir_.path(), folder_, data_}) ::chmod(dir.c_str(), 0777);
  const std::optional<std::string> unprivileged = quillon::testing_util::run_unprivileged([&] {
    LogCapture log;
    const BuildRun run = build();
    std::string text = run.result.ok() ? "ok\n" : "failed: " + run.result.error() + "\n";
    for (const std::string& warning : indexer_messages(log, LogLevel::kWarn)) text += warning + "\n";
    return text;
  });
  if (!unprivileged) GTEST_SKIP() << "cannot run as an unprivileged user";
  const std::string& report = *unprivileged;
  EXPECT_TRUE(report.starts_with("ok\n无法读取文件，未加入索引: " + path_of("secret.txt") + " (错误: 读取文件失败; "))
      << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
  EXPECT_EQ(docs_of(path_of("secret.txt")), 0u);
  EXPECT_EQ(docs_of(path_of("open.txt")), 1u);
  const std::string manifest = read_file(index_dir() / kManifestFile);
  EXPECT_EQ(manifest.find("secret.txt"), std::string::npos);
  EXPECT_NE(manifest.find("open.txt"), std::string::npos);
}

// Regression: a folder the program may not read was left out without a
// word. It is reported as an unreadable file is: a warning naming it, and
// its files get no document and no manifest entry until it can be read
// again. Built by an unprivileged process, since permissions do not stop
// the superuser; the folder is its own, so that it can lock and open it.
TEST_F(BuildTest, AFolderThatMayNotBeReadIsReported) {
  add("open.txt", "open words");
  fs::create_directories(data_);
  for (const fs::path& dir : {dir_.path(), folder_, data_}) ::chmod(dir.c_str(), 0777);
  const fs::path private_dir = folder_ / "private";
  const std::optional<std::string> unprivileged = quillon::testing_util::run_unprivileged([&] {
    std::string text;
    const auto run_build = [&] {
      LogCapture log;
      const BuildRun run = build();
      text += run.result.ok() ? "ok" : "failed: " + run.result.error();
      text += ", " + std::to_string(docs_of(path_of("private/secret.txt"))) + " document";
      const std::string manifest = read_file(index_dir() / kManifestFile);
      text += manifest.find("secret.txt") == std::string::npos ? ", not listed\n" : ", listed\n";
      for (const std::string& warning : indexer_messages(log, LogLevel::kWarn)) text += warning + "\n";
    };
    add("private/secret.txt", "hidden words");
    run_build();
    ::chmod(private_dir.c_str(), 0);
    run_build();
    ::chmod(private_dir.c_str(), 0755);
    run_build();
    return text;
  });
  if (!unprivileged) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(*unprivileged, "ok, 1 document, listed\n"
                           "ok, 0 document, not listed\n"
                           "无法读取文件夹，未加入索引: " + private_dir.string() + " (错误: " +
                               quillon::IoError::from_os(EACCES).to_string() + ")\n"
                           "ok, 1 document, listed\n");
  EXPECT_EQ(docs_of(path_of("open.txt")), 1u);
}

TEST_F(BuildTest, ManifestOfAnotherVersionMeansAFullBuild) {
  add("a.txt", "alpha");
  ASSERT_TRUE(build().result.ok());
  write_file(index_dir() / "marker", "left by nobody");
  write_file(index_dir() / "manifest.json", "{\"format_version\": 5, \"files\": {}}");
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(indexer_messages(log, LogLevel::kInfo)[1], "全量构建索引「docs」：共 1 个文件");
  EXPECT_FALSE(fs::exists(index_dir() / "marker"));
  EXPECT_EQ(docs_of(path_of("a.txt")), 1u);
}

// The manifest of the last format (keys are path texts, invalid bytes
// replaced by U+FFFD; no commit stamp) is carried over when every key is
// one path: the next update indexes nothing and writes the current format.
// A key holding U+FFFD may stand for several files: a full build.
TEST_F(BuildTest, AManifestOfPathTextsIsCarriedOverUnlessAKeyCouldBeSeveralFiles) {
  add("a.txt", "alpha");
  add("中文.txt", "bravo");
  ASSERT_TRUE(build().result.ok());
  const auto save_as_version_7 = [&] {
    IndexManifest old = IndexManifest::load(index_dir()).value();
    old.format_version = 7;
    old.commit_opstamp.reset();
    KeyList<FileMeta> by_text;
    for (const auto& [identity, meta] : old.files) by_text.append(quillon::lossy_utf8(identity_path(identity)), meta);
    by_text.finish();
    old.files = std::move(by_text);
    ASSERT_TRUE(IndexManifest::save(old, index_dir() / kManifestFile).ok());
  };
  save_as_version_7();
  EXPECT_EQ(build().shape(), "SD");
  const auto rewritten = IndexManifest::load(index_dir());
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_TRUE(rewritten->commit_opstamp.has_value());
  EXPECT_EQ(read_file(index_dir() / kManifestFile).find("\"format_version\": 7"), std::string::npos);
  EXPECT_EQ(docs_of(path_of("a.txt")), 1u);

  add("caf\xe9.txt", "charlie");
  ASSERT_EQ(build().shape(), "SPD");
  save_as_version_7();
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.progress().size(), 3u);
  const auto infos = indexer_messages(log, LogLevel::kInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "全量构建索引「docs」：共 3 个文件"), infos.end());
  EXPECT_EQ(docs_of(path_of("a.txt")), 1u);
  EXPECT_EQ(build().shape(), "SD");
}

// A damaged meta.json is noticed by the next update whether or not a file
// changed: a WARN record, a Rebuilding event and every scanned file again.
TEST_F(BuildTest, DamagedIndexWithAValidManifest) {
  add("a.txt", "alpha");
  add("b.txt", "bravo");
  for (const bool with_change : {false, true}) {
    SCOPED_TRACE(with_change);
    ASSERT_TRUE(build().result.ok());
    write_file(index_dir() / "meta.json", "{ damaged");
    if (with_change) add("c.txt", "charlie");
    LogCapture log;
    const BuildRun run = build();
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    const auto warnings = indexer_messages(log, LogLevel::kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("打开已有索引失败（")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("），回退为全量重建")) << warnings[0];
    const size_t files = with_change ? 3 : 2;
    EXPECT_EQ(run.shape(), "SR" + std::string(files, 'P') + "D");
    EXPECT_EQ(run.progress().back().total, files);
    for (const char* file : {"a.txt", "b.txt"}) EXPECT_EQ(docs_of(path_of(file)), 1u);
    EXPECT_EQ(build().shape(), "SD");
  }
  EXPECT_EQ(docs_of(path_of("c.txt")), 1u);
}

// A folder that vanished (an unmounted disk, a folder moved away) tells
// nothing about its files: the build fails and the index keeps them.
TEST_F(BuildTest, VanishedFolderFailsAndKeepsTheIndex) {
  add("a.txt", "alpha");
  ASSERT_TRUE(build().result.ok());
  const std::string manifest_bytes = read_file(index_dir() / "manifest.json");
  fs::rename(folder_, dir_.path() / "moved");
  const BuildRun run = build();
  ASSERT_FALSE(run.result.ok());
  EXPECT_TRUE(run.result.error().starts_with("无法读取文件夹 " + folder_.string() + ": ")) << run.result.error();
  EXPECT_EQ(run.shape(), "S");
  EXPECT_EQ(read_file(index_dir() / "manifest.json"), manifest_bytes);
  EXPECT_EQ(docs_of(path_of("a.txt")), 1u);
}

TEST_F(BuildTest, AnotherWriterMakesTheBuildFail) {
  add("a.txt", "alpha");
  ASSERT_TRUE(build().result.ok());
  const std::string manifest_bytes = read_file(index_dir() / "manifest.json");
  add("b.txt", "bravo");
  auto index = quillon::Index::open(quillon::MmapDirectory::open(index_dir()).value()).value();
  auto holder = quillon::IndexWriter::create(index, 1, kWriterMemoryBudget);
  ASSERT_TRUE(holder.ok());
  const BuildRun run = build();
  ASSERT_FALSE(run.result.ok());
  EXPECT_NE(run.result.error().find("Failed to acquire index lock. If you are using a regular directory, this means "
                                    "there is already an `IndexWriter` working on this `Directory`, in this process "
                                    "or in a different process."),
            std::string::npos)
      << run.result.error();
  EXPECT_EQ(read_file(index_dir() / "manifest.json"), manifest_bytes);
}

// Done comes after the writer is gone: whoever acts on it (a rebuild, a
// second update) finds the lock free.
TEST_F(BuildTest, DoneComesAfterTheLockIsReleased) {
  for (int i = 0; i < 20; ++i) add("f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  std::thread worker([&, tx = tx] { (void)build_index(folder_.native(), "docs", kId, data_, tx, false); });
  bool done = false;
  while (!done) {
    auto event = rx.recv();
    ASSERT_TRUE(event.has_value());
    done = std::holds_alternative<index_event::Done>(*event);
  }
  auto index = quillon::Index::open(quillon::MmapDirectory::open(index_dir()).value()).value();
  EXPECT_TRUE(quillon::IndexWriter::create(index, 1, kWriterMemoryBudget).ok());
  worker.join();
}

// A build called off (the program closing) while a PDF reader works on a
// document that would keep it for a long time, or between files: the reader
// is killed and the build fails at once, committing nothing; the manifest
// stays as it was, so the next build takes up exactly what is missing. For
// a first build and for an update.
TEST_F(BuildTest, ABuildCalledOffStopsAtOnceAndTheNextTakesUpWhatIsMissing) {
  ASSERT_TRUE(pdf::library().ok()) << pdf::library().error();
  const fs::path silent = dir_.path() / "silent-helper";
  write_file(silent, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(silent, fs::perms::owner_all);
  struct Case {
    bool update;
    std::string stop_at;  // the file whose progress event calls the build off
  };
  for (const Case& c : {Case{false, "m.pdf"}, Case{false, "b.txt"}, Case{true, "m.pdf"}, Case{true, "b.txt"}}) {
    SCOPED_TRACE(c.update);
    SCOPED_TRACE(c.stop_at);
    fs::remove_all(folder_);
    fs::remove_all(data_);
    for (const char* name : {"a.txt", "b.txt", "n.txt", "z.txt"}) add(name, std::string("words of ") + name);
    std::vector<std::string> before;
    if (c.update) {
      ASSERT_TRUE(build().result.ok());
      before = testing_util::index_contents(index_dir());
      add("b.txt", "changed words of b");
      add("y.txt", "new words of y");
    }
    add("m.pdf", "%PDF-1.4 a document the reader never finishes");
    const std::optional<IndexManifest> manifest = IndexManifest::load(index_dir());

    zhextractor::set_pdf_helper_program(silent);
    // Past the test's own time limit: only the call-off ends the reading.
    set_extraction_deadline_for_testing(ExtractionDeadlineRule{std::chrono::minutes(10), uint64_t{1} << 30});
    std::stop_source stop;
    auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
    std::optional<quillon::Result<void, std::string>> result;
    std::thread worker([&, tx = tx] {
      result.emplace(build_index(folder_.native(), "docs", kId, data_, tx, false, false, stop.get_token()));
    });
    tx.reset();
    while (auto event = rx.recv()) {
      const auto* progress = std::get_if<index_event::Progress>(&*event);
      if (progress && progress->status == c.stop_at) stop.request_stop();
      EXPECT_FALSE(std::holds_alternative<index_event::Done>(*event));
    }
    worker.join();
    set_extraction_deadline_for_testing(std::nullopt);
    zhextractor::set_pdf_helper_program(NIMBAT_PDF_HELPER);
    ASSERT_TRUE(stop.stop_requested());
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->ok());
    EXPECT_EQ(IndexManifest::load(index_dir()).has_value(), manifest.has_value());
    if (c.update) {
      EXPECT_EQ(testing_util::index_contents(index_dir()), before);
    }

    const BuildRun next = build();
    ASSERT_TRUE(next.result.ok()) << next.result.error();
    EXPECT_EQ(testing_util::index_contents(index_dir()), testing_util::clean_build_contents(folder_));
    EXPECT_EQ(testing_util::unused_files(index_dir()), std::vector<std::string>{});
  }
}

TEST_F(BuildTest, ClosedProgressChannelDoesNotStopTheBuild) {
  add("a.txt", "alpha");
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  rx.reset();
  ASSERT_TRUE(build_index(folder_.native(), "docs", kId, data_, tx, false).ok());
  EXPECT_EQ(docs_of(path_of("a.txt")), 1u);
}

TEST_F(BuildTest, ProgramFoldersInsideTheFolderAreNotIndexed) {
  add("a.txt", "alpha");
  add("logs/nimbat.2025-01-01", "x");
  add("logs/today.log", "log line");
  data_ = folder_ / "appdata";  // the data directory inside the folder
  const fs::path previous = fs::current_path();
  fs::current_path(folder_);  // "./logs" is the program's log folder
  const BuildRun first = build();
  const BuildRun second = build();  // the first build's files stay out too
  fs::current_path(previous);
  ASSERT_TRUE(first.result.ok()) << first.result.error();
  EXPECT_EQ(first.done()->file_count, 1u);
  ASSERT_TRUE(second.result.ok());
  EXPECT_EQ(second.shape(), "SD");
  EXPECT_EQ(IndexManifest::load(index_dir())->files.size(), 1u);
}

// Names that are not UTF-8 are shown with U+FFFD, so several files can look
// alike: Latin-1 names that differ in one byte, GBK names of the same
// length, and a name that really holds U+FFFD. Each is still a file of its
// own: its own document, found by its words, its own manifest entry, and an
// update with no change indexes nothing.
TEST_F(BuildTest, NamesThatDifferOnlyInBytesThatAreNotUtf8) {
  const std::vector<std::pair<std::string, std::string>> named = {
      {"caf\xe9.txt", "alpha"},                 // Latin-1 é
      {"caf\xe8.txt", "bravo"},                 // Latin-1 è
      {"caf\xef\xbf\xbd.txt", "charlie"},       // a real U+FFFD
      {"\xd6\xd0\xce\xc4.txt", "delta"},       // GBK 中文
      {"\xb2\xe2\xca\xd4.txt", "echo"},        // GBK 测试
      {"r\xe9sum\xe9/notes.txt", "foxtrot"},    // in a folder whose name is not UTF-8
  };
  for (const auto& [name, content] : named) add(name, content);
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.progress().size(), named.size());
  auto s = searcher();
  EXPECT_EQ(alive_docs(*s), named.size());
  for (const auto& [name, content] : named) {
    EXPECT_EQ(count_word(*s, kFieldContent, content), 1u) << content;
    EXPECT_EQ(count(*s, kFieldPath, path_identity(path_of(name))), 1u) << content;
  }
  // What the user sees stays the lossy text.
  EXPECT_EQ(count(*s, kFieldPath, quillon::lossy_utf8(path_of("caf\xe9.txt"))), 3u);
  const auto manifest = IndexManifest::load(index_dir());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->files.size(), named.size());
  EXPECT_EQ(manifest->files.count(path_identity(path_of("caf\xe9.txt"))), 1u);

  // Nothing changed: nothing is indexed again.
  EXPECT_EQ(build().shape(), "SD");

  // Removing one removes exactly that one.
  fs::remove(folder_ / "caf\xe9.txt");
  const BuildRun removed = build();
  ASSERT_TRUE(removed.result.ok()) << removed.result.error();
  EXPECT_EQ(removed.shape(), "SD");
  s = searcher();
  EXPECT_EQ(count_word(*s, kFieldContent, "alpha"), 0u);
  EXPECT_EQ(count_word(*s, kFieldContent, "bravo"), 1u);
  EXPECT_EQ(count_word(*s, kFieldContent, "charlie"), 1u);
  EXPECT_EQ(alive_docs(*s), named.size() - 1);
  EXPECT_EQ(build().shape(), "SD");
}

TEST_F(BuildTest, DevelopmentFoldersLeftOutWhenAsked) {
  add("src/main.c", "int main");
  add("node_modules/pkg/index.js", "module");
  ASSERT_EQ(build(/*filter_dev_dir=*/true).done()->file_count, 1u);
  EXPECT_EQ(docs_of(path_of("node_modules/pkg/index.js")), 0u);
  // Switched off, the next update adds them.
  ASSERT_EQ(build(false).done()->file_count, 2u);
  EXPECT_EQ(docs_of(path_of("node_modules/pkg/index.js")), 1u);
}

TEST_F(BuildTest, AnIdThatIsNotOneNameIsRefused) {
  auto [tx, rx] = quillon::unbounded_channel<IndexEvent>();
  for (const char* id : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_FALSE(build_index(folder_.native(), "docs", id, data_, tx, false).ok()) << id;
  }
  EXPECT_FALSE(fs::exists(data_ / "indices"));
}

// PDFs go to helper processes; a helper that cannot start leaves them to
// this process, with one warning.
TEST_F(BuildTest, PdfHelpersAndTheirFallback) {
  if (!kHavePdfLibrary) GTEST_SKIP() << "libpdfium.so not available";
  for (int i = 0; i < 6; ++i) fs::copy_file(fs::path(NIMBAT_REAL_DOCUMENTS_DIR) / "en.pdf", folder_ / ("e" + std::to_string(i) + ".pdf"));
  // Stands in for the helper, counting its starts.
  const fs::path starts = dir_.path() / "starts";
  const fs::path counting = dir_.path() / "counting-helper";
  write_file(counting, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexec '" NIMBAT_PDF_HELPER "' \"$@\"\n");
  fs::permissions(counting, fs::perms::owner_all);
  zhextractor::set_pdf_helper_program(counting);
  {
    LogCapture log;
    ASSERT_TRUE(build().result.ok());
    EXPECT_EQ(indexer_messages(log, LogLevel::kWarn), std::vector<std::string>{});
  }
  EXPECT_GE(read_file(starts).size(), std::string("started\n").size());
  EXPECT_EQ(count_word(*searcher(), kFieldContent, "freedom"), 6u);

  // A folder is "executable" but cannot be started.
  zhextractor::set_pdf_helper_program(dir_.path());
  fs::remove_all(index_dir());
  LogCapture log;
  ASSERT_TRUE(build().result.ok());
  const auto warnings = indexer_messages(log, LogLevel::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("无法启动 PDF 读取进程 " + dir_.path().string() + "（")) << warnings[0];
  EXPECT_EQ(count_word(*searcher(), kFieldContent, "freedom"), 6u);
  zhextractor::set_pdf_helper_program(NIMBAT_PDF_HELPER);
}

// A folder of real documents made by LibreOffice (tests/real_documents),
// with Markdown, HTML and text beside them: each file is found by words of
// its own, Chinese words included.
TEST_F(BuildTest, RealDocumentsAreFoundByTheirWords) {
  const fs::path real = NIMBAT_REAL_DOCUMENTS_DIR;
  for (const char* name : {"en.docx", "en.pptx", "en.xlsx", "en.pdf", "zh.docx", "zh.pptx", "zh.xlsx", "zh.pdf"}) {
    fs::copy_file(real / name, folder_ / name);
  }
  add("notes/readme.md", "# 安装说明\n\n请先阅读 **licence** 文件。");
  add("web/page.html", "<html><body><p>全文检索 &amp; indexing</p></body></html>");
  add("plain.txt", "数据库 backup schedule");
  // PDFs through the helper process and the real PDF library when it is
  // there; without it they fail to open and are indexed by name only.
  const bool have_pdf = kHavePdfLibrary;
  zhextractor::set_pdf_helper_program(NIMBAT_PDF_HELPER);
  LogCapture log;
  const BuildRun run = build();
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.done()->file_count, 11u);
  if (have_pdf) {
    EXPECT_EQ(indexer_messages(log, LogLevel::kWarn), std::vector<std::string>{});
  }

  auto s = searcher();
  const std::vector<std::pair<std::string, std::string>> words = {
      {"en.docx", "freedom"},     {"en.pptx", "freedom"},   {"en.xlsx", "freedom"}, {"en.pdf", "freedom"},
      {"zh.docx", "用户"},         {"zh.pptx", "用户"},       {"zh.xlsx", "用户"},     {"zh.pdf", "用户"},
      {"notes/readme.md", "安装"}, {"notes/readme.md", "licence"}, {"web/page.html", "检索"},
      {"web/page.html", "indexing"}, {"plain.txt", "数据库"}, {"plain.txt", "backup"},
  };
  for (const auto& [file, word] : words) {
    if (!have_pdf && file.ends_with(".pdf")) {
      continue;
    }
    SCOPED_TRACE(file + ": " + word);
    ASSERT_EQ(count(*s, kFieldPath, path_of(file)), 1u);
    const std::string content = stored(path_of(file)).at("content");
    EXPECT_NE(content.find(word), std::string::npos);
    EXPECT_GE(count_word(*s, kFieldContent, word), 1u);
  }
  EXPECT_EQ(count_word(*s, kFieldContent, "用户"), have_pdf ? 4u : 3u);
  EXPECT_EQ(count(*s, kFieldFileType, "pdf"), 2u);
  EXPECT_EQ(count(*s, kFieldFileType, "excel"), 2u);
  EXPECT_EQ(count(*s, kFieldFileType, "other"), 2u);  // the presentations
}

}  // namespace
}  // namespace nimbat::indexer
