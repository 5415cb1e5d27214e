// Index build and incremental update: brings the index of one registered
// folder up to date with the folder's files.
//
// One build scans the folder, compares the scan with the index's
// "manifest.json", and either builds the index from scratch (no usable
// manifest) or applies only the differences: the documents of removed files
// are deleted, new and changed files are extracted and added (each after a
// delete of its path, so a changed file ends as one document), everything is
// committed once, the manifest is rewritten, the merges the commit started
// end, the writer is released, and only then is Done sent with the index's
// registry entry. A build with no differences takes no writer lock and
// rewrites nothing; it reads only the index's meta.json and file list, to
// find what the manifest cannot tell. Every build leaves the index folder's
// own registration ("registration.json", see index_manager.h) in place.
//
// Files are read by their raw paths. A file's identity (path_identity: its
// raw bytes, escaped where they are not UTF-8) is its manifest key and the
// term its document is deleted by; its path text (invalid UTF-8 replaced by
// U+FFFD) is what the `path` field shows, followed by the identity when the
// two differ, so files whose texts look alike never share a document.
//
// An update heals what a crash or a damaged disk leaves: documents of files
// that are gone are removed whether the manifest lists them or not (a
// commit whose manifest was never saved), files the index does not use are
// collected even when no file changed, and an index that cannot be read is
// built again from scratch (a warning in the log and a Rebuilding event)
// instead of failing every time. A failed write (a full disk) fails the
// build and leaves the last commit as it was. After the commit the build
// waits for the merges it started, so they are kept and the number of
// segments stays bounded over any number of updates. The writer runs in its
// reproducible mode (index_writer.h): a build of the same files, on the same
// index, ends with the same segments however the threads ran, every level of
// the log merge policy holding fewer than 8.
//
// Text extraction runs on a small pool of threads ahead of the build thread,
// which adds the documents in scan order while the writer's threads index
// them (extraction_pipeline.h: the texts in flight are bounded in bytes,
// each extraction in time). A document's text is indexed whole but stored
// only up to kMaxStoredContentBytes, which the log notes.
//
// A build can be called off (a close of the program): it stops within a
// file (the extraction of the files in flight is given up, PDF readers are
// killed), drops its writer, which lets go of what it has not committed,
// and fails; the index stays as its last commit left it, and its manifest
// as it was, so the next build takes up what is missing. Once the commit
// is made and its manifest saved, a call-off only stops the wait for the
// merges the commit started.
//
// Includes the engine's channel and the registry entry. Runs on the calling
// thread (a worker of its own); it blocks while the engine commits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/result.h"
#include "src/indexer/index_manager.h"

namespace nimbat {

namespace index_event {
struct Scanning {
  bool operator==(const Scanning&) const = default;
};
struct Progress {
  std::string status;  // the file name being indexed
  uint64_t done = 0;   // 1-based
  uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};
struct Done {
  IndexInfo info;
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
// The existing index cannot be read (damaged files): it is being built
// again from scratch. Sent before the rebuild's Progress events.
struct Rebuilding {
  std::string reason;  // the engine error's text
  bool operator==(const Rebuilding&) const = default;
};
}  // namespace index_event

// What a build or update worker sends to the main window, in this order:
// Scanning, Progress per file to index, then Done (or, sent by the worker,
// Failed); Rebuilding when an update turns into a rebuild.
using IndexEvent = std::variant<index_event::Scanning, index_event::Progress, index_event::Done, index_event::Failed,
                                index_event::Rebuilding>;

namespace indexer {

// The writer settings of every build: min(processors, 4) indexing threads
// sharing 64,000,000 bytes.
inline constexpr size_t kMaxIndexingThreads = 4;
inline constexpr uint64_t kWriterMemoryBudget = 64'000'000;
// The stored `content` of one document: what snippets and the detail pane
// read back. Snippets skip files above 32 MiB anyway, and the detail pane
// shows no more than this (src/extractor).
inline constexpr uint64_t kMaxStoredContentBytes = uint64_t{32} << 20;

// <data_dir>/indices/<id>.
std::filesystem::path index_directory(const std::filesystem::path& data_dir, std::string_view id);

// Builds or updates the index `id` of `folder` under `data_dir`; the error's
// text is the message to show. Events that cannot be sent (the receiver is
// gone) are dropped and the build goes on. The program's data directory and
// its log folder are never scanned. `verify_index` (a rebuild the user asked
// for) reads every file of an existing index against its checksum first,
// even when no file of the folder changed. `stop` calls the build off (see
// the file comment).
quillon::Result<void, std::string> build_index(std::string_view folder, const std::string& name, const std::string& id,
                                               const std::filesystem::path& data_dir,
                                               const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                               bool verify_index = false, std::stop_token stop = {});

// Builds the index `id` again from scratch, whatever its manifest says (its
// files were found damaged: `reason`, the error that told). Sends
// Rebuilding with the reason first, then what a first build sends; an
// unreadable folder fails the rebuild before the old index is touched.
quillon::Result<void, std::string> rebuild_index(std::string_view folder, const std::string& name,
                                                 const std::string& id, const std::filesystem::path& data_dir,
                                                 const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                                 const std::string& reason, std::stop_token stop = {});

// Where the time of one build went, for the benchmark (seconds of the build
// thread's wall clock, and what it handled).
struct BuildStats {
  double scan_s = 0;
  double open_s = 0;          // manifest, index creation or opening, writer
  double extract_wait_s = 0;  // waiting for texts that were not ready yet
  double add_s = 0;           // handing documents to the writer (its queue full)
  double commit_s = 0;        // the indexing threads finishing, segments written
  double release_s = 0;       // the merges the commit started, and the writer's release
  uint64_t files_indexed = 0;
  uint64_t text_bytes = 0;
};

// build_index with the index directory and the folders never scanned given
// directly (`id` only names the registry entry).
quillon::Result<void, std::string> build_index_in(std::string_view folder, const std::string& name,
                                                  const std::string& id, const std::filesystem::path& index_dir,
                                                  const std::vector<std::filesystem::path>& never_scanned,
                                                  const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                                  BuildStats* stats = nullptr, bool verify_index = false,
                                                  std::stop_token stop = {});

}  // namespace indexer
}  // namespace nimbat
