#include "src/indexer/build.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <numeric>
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
#include "src/indexer/extraction_pipeline.h"
#include "src/indexer/file_types.h"
#include "src/indexer/index_check.h"
#include "src/indexer/manifest.h"
#include "src/indexer/scan.h"
#include "src/indexer/schema.h"
#include "src/main/data_folder.h"
#include "src/main/file_io.h"
#include "src/main/logging.h"
#include "src/main/ui_state.h"
#include "src/zhextractor/zhextractor.h"

namespace nimbat::indexer {

namespace {

namespace fs = std::filesystem;
using quillon::ValueView;
using zhextractor::Extracted;

std::string path_text(const fs::path& path) { return quillon::lossy_utf8(path.native()); }

quillon::Err<std::string> failure(std::string text) { return quillon::Err<std::string>(std::move(text)); }

// The OS error that keeps the file from being opened for reading, when it
// exists: such a file (no permission, a device error) gets no document and
// no manifest entry, so that a later build tries it again. A file gone since
// the scan is not unreadable: it is indexed empty and found removed next time.
std::optional<std::string> unreadable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return std::nullopt;
  return quillon::IoError::from_os(error).to_string();
}

// The text stored for a document is cut to kMaxStoredContentBytes by the
// writer; the log says so for the document concerned.
void note_stored_cut(const std::string& path, uint64_t text_bytes) {
  if (text_bytes <= kMaxStoredContentBytes) return;
  logging::warn(logging::kTargetIndexer, "内容过长（{} 字节），索引全文，仅存储前 {} 字节: {}", text_bytes,
                kMaxStoredContentBytes, path);
}

uint64_t unix_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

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
  // "indices" and the index's folder are the user's alone, as the data
  // folder is.
  if (auto made = main::create_private_dirs(index_dir); !made.ok()) return failure(made.error());
  auto folder = open_index_folder(index_dir);
  if (!folder.ok()) return failure(quillon::QuillonError(std::move(folder).error()).to_string());
  auto created = quillon::IndexBuilder().schema(build_schema()).create_in(std::move(folder).value());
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

// The log record and the job card's warning of an update that turns into
// a rebuild because the existing index cannot be read.
void warn_rebuild(const quillon::QuillonError& error, const quillon::Sender<IndexEvent>& progress) {
  logging::warn(logging::kTargetIndexer, "打开已有索引失败（{}），回退为全量重建", error.to_string());
  progress.send(index_event::Rebuilding{error.to_string()});
}

// Errors that background merges of this build met with damaged inputs; the
// first one, if any.
class DamageSeen {
 public:
  void record(const quillon::QuillonError& error) {
    if (!is_damage(error)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) first_ = error;
  }
  std::optional<quillon::QuillonError> first() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<quillon::QuillonError> first_;
};

// The values of a document's `path` field: the text shown, then the
// identity when the text is not it.
void add_path_values(quillon::CompactDoc& doc, quillon::Field path, const std::string& text,
                     const std::string& identity) {
  doc.add_field_value(path, ValueView::str(text));
  if (identity != text) doc.add_field_value(path, ValueView::str(identity));
}

// The failure of a build called off; nobody is shown it, the log says
// what became of the index.
quillon::Err<std::string> stopped(const std::string& name) {
  logging::info(logging::kTargetIndexer, "「{}」的索引已中止，下次启动时继续", name);
  return failure(ui_is_english() ? "the build was called off" : "索引已中止");
}

// The scan's positions sorted by identity, to tell whether an identity was
// scanned. A path's identity is the path itself unless the path is not
// UTF-8 or holds U+FFFD (path_identity): only such paths have theirs made
// for a comparison, and they sort first (their identities start with NUL).
class ScanByIdentity {
 public:
  explicit ScanByIdentity(const ScannedFiles& files) : files_(&files), escaped_(files.size(), false) {
    order_.resize(files.size());
    std::iota(order_.begin(), order_.end(), 0u);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string path = files.path(i);
      escaped_[i] = path_identity(path) != path;
    }
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
      if (escaped_[a] != escaped_[b]) return static_cast<bool>(escaped_[a]);
      if (escaped_[a]) return path_identity(files_->path(a)) < path_identity(files_->path(b));
      return files_->name(a) < files_->name(b);
    });
  }

  bool contains(std::string_view identity) const {
    const auto it = std::lower_bound(order_.begin(), order_.end(), identity,
                                     [this](uint32_t i, std::string_view key) { return compare(i, key) < 0; });
    return it != order_.end() && compare(*it, identity) == 0;
  }

 private:
  int compare(uint32_t i, std::string_view identity) const {
    if (escaped_[i]) return path_identity(files_->path(i)).compare(identity);
    return files_->compare_path(i, identity);
  }

  const ScannedFiles* files_;
  std::vector<uint32_t> order_;
  std::vector<bool> escaped_;
};

// One build; `from_scratch` ignores the manifest (the index was found
// damaged).
quillon::Result<void, std::string> run_build(std::string_view folder, const std::string& name, const std::string& id,
                                             const fs::path& index_dir, const std::vector<fs::path>& never_scanned,
                                             const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                             BuildStats* stats, bool verify_index, bool from_scratch,
                                             std::stop_token stop);

}  // namespace

fs::path index_directory(const fs::path& data_dir, std::string_view id) {
  return data_dir / IndexManager::kIndicesDir / id;
}

namespace {

// The program's own folders, never scanned.
std::vector<fs::path> own_folders(const fs::path& data_dir) {
  std::error_code ec;
  std::vector<fs::path> own = {data_dir};
  const fs::path logs = fs::absolute(main::kLogDir, ec);
  if (!ec) own.push_back(logs);
  return own;
}

}  // namespace

quillon::Result<void, std::string> build_index(std::string_view folder, const std::string& name, const std::string& id,
                                               const fs::path& data_dir, const quillon::Sender<IndexEvent>& progress,
                                               bool filter_dev_dir, bool verify_index, std::stop_token stop) {
  if (!is_single_name(id)) {
    progress.send(index_event::Scanning{});
    return failure(fmt::format("invalid index id: {}", quillon::quote_text(id)));
  }
  return build_index_in(folder, name, id, index_directory(data_dir, id), own_folders(data_dir), progress,
                        filter_dev_dir, nullptr, verify_index, std::move(stop));
}

quillon::Result<void, std::string> rebuild_index(std::string_view folder, const std::string& name,
                                                 const std::string& id, const fs::path& data_dir,
                                                 const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                                 const std::string& reason, std::stop_token stop) {
  progress.send(index_event::Rebuilding{reason});
  if (!is_single_name(id)) {
    progress.send(index_event::Scanning{});
    return failure(fmt::format("invalid index id: {}", quillon::quote_text(id)));
  }
  return run_build(folder, name, id, index_directory(data_dir, id), own_folders(data_dir), progress, filter_dev_dir,
                   nullptr, /*verify_index=*/false, /*from_scratch=*/true, std::move(stop));
}

quillon::Result<void, std::string> build_index_in(std::string_view folder, const std::string& name,
                                                  const std::string& id, const fs::path& index_dir,
                                                  const std::vector<fs::path>& never_scanned,
                                                  const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                                  BuildStats* stats, bool verify_index, std::stop_token stop) {
  return run_build(folder, name, id, index_dir, never_scanned, progress, filter_dev_dir, stats, verify_index,
                   /*from_scratch=*/false, std::move(stop));
}

namespace {

quillon::Result<void, std::string> run_build(std::string_view folder, const std::string& name, const std::string& id,
                                             const fs::path& index_dir, const std::vector<fs::path>& never_scanned,
                                             const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                             BuildStats* stats, bool verify_index, bool from_scratch,
                                             std::stop_token stop) {
  BuildStats unused;
  BuildStats& spent = stats ? *stats : unused;
  Stopwatch clock;
  progress.send(index_event::Scanning{});

  // 1. Scan, leaving out the program's own folders.
  FolderScan scan = scan_folder_checked(folder, filter_dev_dir, never_scanned, stop);
  spent.scan_s = clock.lap();
  if (stop.stop_requested()) return stopped(name);
  if (scan.folder_error) {
    // An unreachable folder (unmounted, deleted, no access) says nothing
    // about its files: the index and its manifest stay as they are.
    const std::string shown = quillon::lossy_utf8(folder);
    return failure(ui_is_english() ? fmt::format("Cannot read the folder {}: {}", shown, *scan.folder_error)
                                   : fmt::format("无法读取文件夹 {}: {}", shown, *scan.folder_error));
  }
  // Reported as an unreadable file is: its files get no document and no
  // manifest entry, so a build that finds it readable again adds them.
  for (const UnreadableFolder& unreadable : scan.unreadable_folders) {
    logging::warn(logging::kTargetIndexer, "无法读取文件夹，未加入索引: {} (错误: {})", path_text(unreadable.path),
                  unreadable.error);
  }
  const ScannedFiles& files = scan.files;
  const auto identity_of = [&files](size_t i) { return path_identity(files.path(i)); };

  const SchemaFields fields = SchemaFields::of(build_schema());

  // The index folder's own record of its registration, read before a full
  // build clears the folder and written again once the folder is there: a
  // registry file lost or damaged is rebuilt from these.
  IndexInfo registration;
  registration.id = id;
  registration.name = name;
  registration.folder_path = std::string(folder);
  registration.created_at = IndexInfo::stored_created_at(id, index_dir).value_or(unix_seconds());
  const auto record_registration = [&] {
    if (auto recorded = indexer::record_registration(index_dir, registration); !recorded.ok()) {
      logging::warn(logging::kTargetIndexer, "写入索引目录的注册信息失败: {}", recorded.error().to_string());
    }
  };

  // 2. Compare with the manifest. Nothing here is kept per file beyond a
  // position or a bit: the texts and identities of the files are made again
  // where they are needed.
  remove_interrupted_writes(index_dir / kManifestFile);
  std::optional<IndexManifest> manifest = from_scratch ? std::nullopt : IndexManifest::load(index_dir);
  std::vector<uint32_t> to_index;
  std::vector<std::string> removed;
  uint64_t unchanged = 0;
  if (manifest) {
    std::vector<bool> listed(manifest->files.size(), false);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::optional<size_t> old = manifest->files.find(identity_of(i));
      if (old) listed[*old] = true;
      if (old && manifest->files.value(*old).size == files.file_size(i) &&
          manifest->files.value(*old).modified_ms == files.modified_ms(i)) {
        ++unchanged;
      } else {
        to_index.push_back(static_cast<uint32_t>(i));
      }
    }
    for (size_t k = 0; k < manifest->files.size(); ++k) {
      if (!listed[k]) removed.emplace_back(manifest->files.key(k));
    }
  } else {
    to_index.resize(files.size());
    std::iota(to_index.begin(), to_index.end(), 0u);
  }

  // Nothing is touched yet: a call-off now leaves everything as it was.
  if (stop.stop_requested()) return stopped(name);

  // 3. Open or create the index.
  std::optional<quillon::Index> index;
  if (manifest) {
    logging::info(logging::kTargetIndexer, "增量更新「{}」：新增/变更 {}，删除 {}，未变 {}", name, to_index.size(),
                  removed.size(), unchanged);
    const auto up_to_date = [&] {
      record_registration();
      logging::info(logging::kTargetIndexer, "「{}」无文件变更，索引已是最新", name);
      progress.send(index_event::Done{
          IndexInfo::for_built_index(id, name, std::string(folder), index_dir, files.size())});
    };
    if (to_index.empty() && removed.empty() && !verify_index && index_matches_manifest(index_dir, *manifest)) {
      up_to_date();
      return {};
    }
    quillon::Result<CheckedIndex> opened = open_checked_index(index_dir, verify_index);
    if (opened.ok()) {
      // Documents of files that are gone, whether the manifest lists them
      // or not.
      {
        const ScanByIdentity scanned(files);
        for (const auto& [indexed, unused] : opened->identities) {
          if (!scanned.contains(indexed) && !manifest->files.contains(indexed)) removed.emplace_back(indexed);
        }
      }
      // Not needed any more while the files are indexed.
      opened->identities = {};
      manifest->files = {};
      if (to_index.empty() && removed.empty() && index_matches_manifest(index_dir, *manifest)) {
        up_to_date();
        return {};
      }
      register_analyzers(opened->index);
      index.emplace(std::move(opened->index));
    } else {
      warn_rebuild(opened.error(), progress);
      QUILLON_TRY_ASSIGN(quillon::Index fresh, create_fresh_index(index_dir));
      index.emplace(std::move(fresh));
      to_index.resize(files.size());
      std::iota(to_index.begin(), to_index.end(), 0u);
      removed.clear();
      manifest->files = {};
    }
  } else {
    logging::info(logging::kTargetIndexer, "全量构建索引「{}」：共 {} 个文件", name, files.size());
    QUILLON_TRY_ASSIGN(quillon::Index fresh, create_fresh_index(index_dir));
    index.emplace(std::move(fresh));
  }

  record_registration();

  // 4. The writer: it holds the index's lock until it is released below.
  const size_t processors = quillon::available_processors();
  if (processors == 0) {
    return failure(quillon::QuillonError::from_io_error(quillon::IoError::from_os(ENOSYS)).to_string());
  }
  const size_t indexing_threads = std::min(processors, kMaxIndexingThreads);
  // Reproducible: the same folder ends in the same segments, whatever the
  // machine's load did to the threads.
  auto created = quillon::IndexWriter::create(
      *index, indexing_threads, kWriterMemoryBudget,
      quillon::IndexWriterOptions{.max_stored_text_bytes = kMaxStoredContentBytes, .reproducible = true});
  if (!created.ok()) return failure(created.error().to_string());
  std::unique_ptr<quillon::IndexWriter> writer = std::move(created).value();
  auto damage_seen = std::make_shared<DamageSeen>();
  writer->set_background_error_handler([damage_seen](const quillon::QuillonError& error) {
    logging::error(logging::kTargetIndexer, "索引后台任务失败: {}", error.to_string());
    damage_seen->record(error);
  });
  spent.open_s = clock.lap();

  // 5. Removed files.
  for (const std::string& removed_identity : removed) {
    if (auto deleted = writer->delete_term(quillon::Term::from_text(fields.path, removed_identity)); !deleted.ok()) {
      return failure(deleted.error().to_string());
    }
    logging::info(logging::kTargetIndexer, "删除索引条目: {}", quillon::lossy_utf8(identity_path(removed_identity)));
  }

  // 6. New and changed files, in scan order.
  std::vector<bool> left_out(files.size(), false);  // unreadable: no document, no manifest entry
  {
    ExtractionPipeline pipeline(
        ExtractionPipeline::FileList{to_index.size(), [&](size_t n) { return fs::path(files.path(to_index[n])); },
                                     [&](size_t n) { return files.file_size(to_index[n]); }},
        extraction_threads(processors, indexing_threads), {}, stop);
    for (size_t n = 0; n < to_index.size(); ++n) {
      // The writer, dropped on the way out, lets go of what is uncommitted.
      if (stop.stop_requested()) return stopped(name);
      const size_t i = to_index[n];
      const fs::path path = files.path(i);
      const std::string text = path_text(path);
      const std::string identity = identity_of(i);
      const std::string filename = path_text(path.filename());
      struct stat st {};
      // The size at indexing time; a file gone since the scan counts 0.
      const uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      progress.send(index_event::Progress{filename, n + 1, to_index.size()});
      // Stamped before the add, so only the older document of the path goes.
      if (auto deleted = writer->delete_term(quillon::Term::from_text(fields.path, identity)); !deleted.ok()) {
        return failure(deleted.error().to_string());
      }
      clock.lap();
      ExtractionPipeline::Taken taken = pipeline.take(n);
      if (stop.stop_requested()) return stopped(name);
      Extracted<std::string>& content = taken.text;
      spent.extract_wait_s += clock.lap();
      if (content.ok()) spent.text_bytes += content->size();
      if (!content.ok()) {
        if (const auto why = unreadable(path)) {
          logging::warn(logging::kTargetIndexer, "无法读取文件，未加入索引: {} (错误: {}; {})", text,
                        content.error().text(), *why);
          left_out[i] = true;
          taken.release();
          continue;
        }
        logging::warn(logging::kTargetIndexer, "无法提取内容，索引空文本: {} (错误: {})", text, content.error().text());
      }
      const uint64_t content_length = content.ok() ? content->size() : 0;
      quillon::CompactDoc doc;
      // The text, the other values and their lengths.
      doc.reserve_node_bytes(content_length + text.size() + identity.size() + filename.size() + 256);
      add_path_values(doc, fields.path, text, identity);
      doc.add_field_value(fields.filename, ValueView::str(filename));
      doc.add_field_value(fields.content, ValueView::str(content.ok() ? std::string_view(*content) : ""));
      doc.add_field_value(fields.file_type, ValueView::str(file_type_of(path.native())));
      doc.add_field_value(fields.file_size, ValueView::u64(size));
      doc.add_field_value(fields.modified_ts, ValueView::u64(files.modified_ms(i) / 1000));
      doc.add_field_value(fields.path_hash, ValueView::u64(path_hash(path.native())));
      // The document holds its own copy now.
      const bool extracted = content.ok();
      if (extracted) std::string().swap(*content);
      if (auto added = writer->add_document(std::move(doc), std::move(taken.release)); !added.ok()) {
        return failure(added.error().to_string());
      }
      spent.add_s += clock.lap();
      ++spent.files_indexed;
      if (extracted) {
        logging::info(logging::kTargetIndexer, "Indexed: {}. Content length: {}", text, content_length);
        note_stored_cut(text, content_length);
      }
    }
  }
  std::vector<uint32_t>().swap(to_index);

  // 7. One commit, then the manifest of the whole scan. An existing index
  // whose files turn out unreadable while the commit applies the deletes
  // is built again from scratch.
  if (stop.stop_requested()) return stopped(name);
  clock.lap();
  const quillon::Result<quillon::Opstamp> committed = writer->commit();
  if (!committed.ok()) {
    if (!manifest || !is_damage(committed.error())) return failure(committed.error().to_string());
    writer.reset();
    if (stop.stop_requested()) return stopped(name);
    warn_rebuild(committed.error(), progress);
    return run_build(folder, name, id, index_dir, never_scanned, progress, filter_dev_dir, stats, false, true, stop);
  }
  spent.commit_s = clock.lap();
  // Written while it is made: the manifest of a large folder is never held
  // whole.
  size_t next = 0;
  QUILLON_TRY(IndexManifest::save_streamed(index_dir / kManifestFile, *committed,
                                           [&](std::string& key, FileMeta& meta) {
                                             while (next < files.size() && left_out[next]) ++next;
                                             if (next == files.size()) return false;
                                             key = identity_of(next);
                                             meta = FileMeta{files.file_size(next), files.modified_ms(next)};
                                             ++next;
                                             return true;
                                           }));

  // 8. The merges the commit started register before the writer goes (a
  // writer dropped first would call them off); the lock goes before Done,
  // so that a build started on Done finds the index free. A call-off leaves
  // them: the index is whole without them.
  clock.lap();
  const bool merged = writer->wait_merging_threads(stop);
  writer.reset();
  spent.release_s = clock.lap();
  if (!merged) {
    logging::info(logging::kTargetIndexer, "「{}」的索引已提交，未等待合并完成", name);
  } else if (const std::optional<quillon::QuillonError> damage = damage_seen->first(); damage && !from_scratch) {
    // A merge could not read its inputs: the committed index is damaged.
    warn_rebuild(*damage, progress);
    return run_build(folder, name, id, index_dir, never_scanned, progress, filter_dev_dir, stats, false, true, stop);
  }
  progress.send(index_event::Done{IndexInfo::for_built_index(id, name, std::string(folder), index_dir, files.size())});
  return {};
}

}  // namespace

}  // namespace nimbat::indexer
