#include "src/indexer/build.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/common/error.h"
#include "engine/common/text_forms.h"
#include "engine/common/thread.h"
#include "engine/directory/mmap_directory.h"
#include "engine/document/compact_doc.h"
#include "engine/document/value_view.h"
#include "engine/index/index.h"
#include "engine/indexer/index_writer.h"
#include "engine/schema/term.h"
#include "src/indexer/file_types.h"
#include "src/indexer/manifest.h"
#include "src/indexer/scan.h"
#include "src/indexer/schema.h"
#include "src/main/logging.h"
#include "src/main/pdf_library.h"
#include "src/main/ui_state.h"
#include "src/zhextractor/pdf_helper.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::indexer {

namespace {

namespace fs = std::filesystem;
using quillon::ValueView;
using zhextractor::Extracted;

std::string path_text(const fs::path& path) { return quillon::lossy_utf8(path.native()); }

quillon::Err<std::string> failure(std::string text) { return quillon::Err<std::string>(std::move(text)); }

// Extracts the texts of a list of files ahead of the build thread, on a few
// threads of its own, so that one slow document does not hold up the rest
// and the extraction of one file overlaps the indexing of the previous
// ones. The build takes the texts in list order; at most `window` of them
// wait in memory. Each thread reads PDFs through a helper process of its
// own (the PDF library admits one call at a time per process), and in this
// process when no helper can run.
class ExtractionPipeline {
 public:
  ExtractionPipeline(std::vector<fs::path> paths, size_t threads)
      : paths_(std::move(paths)), window_(std::max<size_t>(2 * threads, 1)), slots_(paths_.size()) {
    // Without a library here the helpers would fail the same way, only
    // later; the reader in this process gives the failure at once.
    if (pdf::library().ok()) helper_program_ = zhextractor::pdf_helper_program();
    threads = std::min(threads, paths_.size());
    for (size_t i = 0; i < threads; ++i) {
      auto handle = quillon::spawn_thread(fmt::format("extract-{}", i), [this] { run(); });
      // Without threads the build thread extracts each text itself.
      if (!handle.ok()) break;
      threads_.push_back(std::move(handle).value());
    }
  }

  ~ExtractionPipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  ExtractionPipeline(const ExtractionPipeline&) = delete;
  ExtractionPipeline& operator=(const ExtractionPipeline&) = delete;

  // The text of file `i`; called for 0, 1, 2, ... in order.
  Extracted<std::string> take(size_t i) {
    if (threads_.empty()) return extract(paths_[i], nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return slots_[i].has_value(); });
    Extracted<std::string> text = std::move(*slots_[i]);
    slots_[i].reset();
    consumed_ = i + 1;
    lock.unlock();
    room_.notify_all();
    return text;
  }

 private:
  // `helper`: the calling thread's PDF helper, started when first needed;
  // null to read PDFs in this process.
  Extracted<std::string> extract(const fs::path& path, std::unique_ptr<zhextractor::PdfHelper>* helper) {
    const auto read_pdf = [&](const fs::path& pdf) -> Extracted<std::vector<std::string>> {
      if (helper && helper_program_ && !helpers_off_.load() && (!*helper || !(*helper)->alive())) {
        auto started = zhextractor::PdfHelper::start(*helper_program_, pdf::pdfium_dir());
        if (started.ok()) {
          *helper = std::move(started).value();
        } else if (!helpers_off_.exchange(true)) {
          logging::warn(logging::kTargetIndexer, "无法启动 PDF 读取进程 {}（{}），在本进程内读取",
                        quillon::path_plain(*helper_program_), started.error());
        }
      }
      if (helper && *helper && (*helper)->alive()) return (*helper)->extract(pdf);
      return zhextractor::extract_pdf_text(pdf);
    };
    std::optional<Extracted<std::string>> text;
    // A reader that breaks an invariant costs this one file its text, as
    // any other extraction failure does, not the whole build.
    if (auto panic = quillon::run_guarded([&] { text.emplace(zhextractor::extract_text(path, read_pdf)); })) {
      return zhextractor::ExtractionError(panic->message);
    }
    return std::move(*text);
  }

  void run() {
    std::unique_ptr<zhextractor::PdfHelper> helper;
    for (;;) {
      size_t next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return stop_ || next_claim_ >= paths_.size() || next_claim_ < consumed_ + window_; });
        if (stop_ || next_claim_ >= paths_.size()) return;
        next = next_claim_++;
      }
      Extracted<std::string> text = extract(paths_[next], &helper);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[next].emplace(std::move(text));
      }
      ready_.notify_all();
    }
  }

  const std::vector<fs::path> paths_;
  const size_t window_;
  std::optional<fs::path> helper_program_;
  std::atomic<bool> helpers_off_{false};
  std::mutex mutex_;
  std::condition_variable ready_;  // a text has arrived
  std::condition_variable room_;   // the build took a text, or stop
  std::vector<std::optional<Extracted<std::string>>> slots_;
  size_t next_claim_ = 0;
  size_t consumed_ = 0;
  bool stop_ = false;
  std::vector<quillon::JoinHandle> threads_;
};

class Stopwatch {
 public:
  // Seconds since the previous lap (or the start).
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Threads that extract while the writer's threads index. Extraction is
// most of a build's work (PDFs above all), and the indexing threads often
// wait for it, so it gets all processors but half the indexing threads'
// share; on 8 processors 6 of them, which measured as fast as 8 or 12 and
// faster than 3 or 4 (bench/README.md).
size_t extraction_threads(size_t processors, size_t indexing_threads) {
  const size_t reserved = indexing_threads / 2;
  return std::max<size_t>(2, processors > reserved ? processors - reserved : 2);
}

// Removes the index directory with everything in it (when it exists),
// creates it again and a new, empty index in it.
quillon::Result<quillon::Index, std::string> create_fresh_index(const fs::path& index_dir) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(index_dir.c_str(), &st) == 0) {
    // A reader still open on the old index (a search's) takes its lock file
    // again when it sees meta.json go, which can refill the folder just
    // before it is removed; removing again finds it without its meta.json.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ec.clear();
      fs::remove_all(index_dir, ec);
      if (ec != std::errc::directory_not_empty) break;
    }
    if (ec) return failure(ec.message());
  }
  fs::create_directories(index_dir, ec);
  if (ec) return failure(ec.message());
  auto created = quillon::Index::create_in_dir(index_dir, build_schema());
  if (!created.ok()) return failure(created.error().to_string());
  register_analyzers(*created);
  return std::move(created).value();
}

// The index directory holds the engine's files and is removed on a full
// build: the id must name one folder inside "indices" and nothing else.
bool is_single_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

fs::path index_directory(const fs::path& data_dir, std::string_view id) {
  return data_dir / IndexManager::kIndicesDir / id;
}

quillon::Result<void, std::string> build_index(std::string_view folder, const std::string& name, const std::string& id,
                                               const fs::path& data_dir, const quillon::Sender<IndexEvent>& progress,
                                               bool filter_dev_dir) {
  if (!is_single_name(id)) {
    progress.send(index_event::Scanning{});
    return failure(fmt::format("invalid index id: {}", quillon::quote_text(id)));
  }
  // The program's own folders.
  std::error_code ec;
  std::vector<fs::path> own = {data_dir};
  const fs::path logs = fs::absolute(main::kLogDir, ec);
  if (!ec) own.push_back(logs);
  return build_index_in(folder, name, id, index_directory(data_dir, id), own, progress, filter_dev_dir);
}

quillon::Result<void, std::string> build_index_in(std::string_view folder, const std::string& name,
                                                  const std::string& id, const fs::path& index_dir,
                                                  const std::vector<fs::path>& never_scanned,
                                                  const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                                  BuildStats* stats) {
  BuildStats unused;
  BuildStats& spent = stats ? *stats : unused;
  Stopwatch clock;
  progress.send(index_event::Scanning{});

  // 1. Scan, leaving out the program's own folders.
  FolderScan scan = scan_folder_checked(folder, filter_dev_dir, never_scanned);
  spent.scan_s = clock.lap();
  if (scan.folder_error) {
    // An unreachable folder (unmounted, deleted, no access) says nothing
    // about its files: the index and its manifest stay as they are.
    const std::string shown = quillon::lossy_utf8(folder);
    return failure(ui_is_english() ? fmt::format("Cannot read the folder {}: {}", shown, *scan.folder_error)
                                   : fmt::format("无法读取文件夹 {}: {}", shown, *scan.folder_error));
  }
  const std::vector<ScannedFile>& files = scan.files;
  std::vector<std::string> texts;
  texts.reserve(files.size());
  for (const ScannedFile& file : files) texts.push_back(path_text(file.path));

  const SchemaFields fields = SchemaFields::of(build_schema());

  // 2. Compare with the manifest.
  const std::optional<IndexManifest> manifest = IndexManifest::load(index_dir);
  std::vector<size_t> to_index;
  std::vector<std::string> removed;
  uint64_t unchanged = 0;
  if (manifest) {
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i < files.size(); ++i) {
      seen.insert(texts[i]);
      const auto old = manifest->files.find(texts[i]);
      if (old != manifest->files.end() && old->second.size == files[i].size &&
          old->second.modified_ms == files[i].modified_ms) {
        ++unchanged;
      } else {
        to_index.push_back(i);
      }
    }
    for (const auto& [key, meta] : manifest->files) {
      if (!seen.contains(key)) removed.push_back(key);
    }
  } else {
    for (size_t i = 0; i < files.size(); ++i) to_index.push_back(i);
  }

  // 3. Open or create the index.
  std::optional<quillon::Index> index;
  if (manifest) {
    logging::info(logging::kTargetIndexer, "增量更新「{}」：新增/变更 {}，删除 {}，未变 {}", name, to_index.size(),
                  removed.size(), unchanged);
    if (to_index.empty() && removed.empty()) {
      logging::info(logging::kTargetIndexer, "「{}」无文件变更，索引已是最新", name);
      progress.send(index_event::Done{
          IndexInfo::for_built_index(id, name, std::string(folder), index_dir, files.size())});
      return {};
    }
    auto directory = quillon::MmapDirectory::open(index_dir);
    quillon::Result<quillon::Index> opened =
        directory.ok() ? quillon::Index::open(std::move(directory).value())
                       : quillon::Result<quillon::Index>(quillon::QuillonError(std::move(directory).error()));
    if (opened.ok()) {
      register_analyzers(*opened);
      index.emplace(std::move(opened).value());
    } else {
      logging::warn(logging::kTargetIndexer, "打开已有索引失败（{}），回退为全量重建", opened.error().to_string());
      QUILLON_TRY_ASSIGN(quillon::Index fresh, create_fresh_index(index_dir));
      index.emplace(std::move(fresh));
      to_index.clear();
      for (size_t i = 0; i < files.size(); ++i) to_index.push_back(i);
      removed.clear();
    }
  } else {
    logging::info(logging::kTargetIndexer, "全量构建索引「{}」：共 {} 个文件", name, files.size());
    QUILLON_TRY_ASSIGN(quillon::Index fresh, create_fresh_index(index_dir));
    index.emplace(std::move(fresh));
  }

  // 4. The writer: it holds the index's lock until it is released below.
  const size_t processors = quillon::available_processors();
  if (processors == 0) {
    return failure(quillon::QuillonError::from_io_error(quillon::IoError::from_os(ENOSYS)).to_string());
  }
  const size_t indexing_threads = std::min(processors, kMaxIndexingThreads);
  auto created = quillon::IndexWriter::create(*index, indexing_threads, kWriterMemoryBudget);
  if (!created.ok()) return failure(created.error().to_string());
  std::unique_ptr<quillon::IndexWriter> writer = std::move(created).value();
  writer->set_background_error_handler([](const quillon::QuillonError& error) {
    logging::error(logging::kTargetIndexer, "索引后台任务失败: {}", error.to_string());
  });
  spent.open_s = clock.lap();

  // 5. Removed files.
  for (const std::string& removed_path : removed) {
    if (auto deleted = writer->delete_term(quillon::Term::from_text(fields.path, removed_path)); !deleted.ok()) {
      return failure(deleted.error().to_string());
    }
    logging::info(logging::kTargetIndexer, "删除索引条目: {}", removed_path);
  }

  // 6. New and changed files, in scan order.
  {
    std::vector<fs::path> paths;
    paths.reserve(to_index.size());
    for (const size_t i : to_index) paths.push_back(files[i].path);
    ExtractionPipeline pipeline(std::move(paths), extraction_threads(processors, indexing_threads));
    for (size_t n = 0; n < to_index.size(); ++n) {
      const ScannedFile& file = files[to_index[n]];
      const std::string& text = texts[to_index[n]];
      const std::string filename = path_text(file.path.filename());
      struct stat st {};
      // The size at indexing time; a file gone since the scan counts 0.
      const uint64_t size = ::stat(file.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      progress.send(index_event::Progress{filename, n + 1, to_index.size()});
      // Stamped before the add, so only the older document of the path goes.
      if (auto deleted = writer->delete_term(quillon::Term::from_text(fields.path, text)); !deleted.ok()) {
        return failure(deleted.error().to_string());
      }
      clock.lap();
      Extracted<std::string> content = pipeline.take(n);
      spent.extract_wait_s += clock.lap();
      if (content.ok()) spent.text_bytes += content->size();
      if (!content.ok()) {
        logging::warn(logging::kTargetIndexer, "无法提取内容，索引空文本: {} (错误: {})", text, content.error().text());
      }
      quillon::CompactDoc doc;
      doc.add_field_value(fields.path, ValueView::str(text));
      doc.add_field_value(fields.filename, ValueView::str(filename));
      doc.add_field_value(fields.content, ValueView::str(content.ok() ? std::string_view(*content) : ""));
      doc.add_field_value(fields.file_type, ValueView::str(file_type_of(file.path.native())));
      doc.add_field_value(fields.file_size, ValueView::u64(size));
      doc.add_field_value(fields.modified_ts, ValueView::u64(file.modified_ms / 1000));
      doc.add_field_value(fields.path_hash, ValueView::u64(path_hash(text)));
      if (auto added = writer->add_document(std::move(doc)); !added.ok()) return failure(added.error().to_string());
      spent.add_s += clock.lap();
      ++spent.files_indexed;
      if (content.ok()) {
        logging::info(logging::kTargetIndexer, "Indexed: {}. Content length: {}", text, content->size());
      }
    }
  }

  // 7. One commit, then the manifest of the whole scan.
  clock.lap();
  if (auto committed = writer->commit(); !committed.ok()) return failure(committed.error().to_string());
  spent.commit_s = clock.lap();
  IndexManifest saved;
  for (size_t i = 0; i < files.size(); ++i) {
    saved.files.insert_or_assign(texts[i], FileMeta{files[i].size, files[i].modified_ms});
  }
  QUILLON_TRY(IndexManifest::save(saved, index_dir / kManifestFile));

  // 8. The lock goes before Done, so that a build started on Done finds
  // the index free.
  clock.lap();
  writer.reset();
  spent.release_s = clock.lap();
  progress.send(index_event::Done{IndexInfo::for_built_index(id, name, std::string(folder), index_dir, files.size())});
  return {};
}

}  // namespace nimbat::indexer
