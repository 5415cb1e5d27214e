// Index build and incremental update: brings the index of one registered
// folder up to date with the folder's files.
//
// One build scans the folder, compares the scan with the index's
// "manifest.json", and either builds the index from scratch (no usable
// manifest) or applies only the differences: the documents of removed files
// are deleted, new and changed files are extracted and added (each after a
// delete of its path, so a changed file ends as one document), everything is
// committed once, the manifest is rewritten, the writer is released, and
// only then is Done sent with the index's registry entry. A build with no
// differences opens neither the engine nor the writer lock and rewrites
// nothing.
//
// Files are read by their raw paths; the path text (invalid UTF-8 replaced
// by U+FFFD) is the manifest key, the `path` field and the delete term.
//
// Text extraction runs on a small pool of threads ahead of the build thread,
// which adds the documents in scan order while the writer's threads index
// them (extraction_pipeline.h: the texts in flight are bounded in bytes,
// each extraction in time). A document's text is indexed whole but stored
// only up to kMaxStoredContentBytes, which the log notes.
//
// Includes the engine's channel and the registry entry. Runs on the calling
// thread (a worker of its own); it blocks while the engine commits.
#pragma once

#include <cstdint>
#include <filesystem>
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
}  // namespace index_event

// What a build or update worker sends to the main window, in this order:
// Scanning, Progress per file to index, then Done (or, sent by the worker,
// Failed).
using IndexEvent = std::variant<index_event::Scanning, index_event::Progress, index_event::Done, index_event::Failed>;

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
// its log folder are never scanned.
quillon::Result<void, std::string> build_index(std::string_view folder, const std::string& name, const std::string& id,
                                               const std::filesystem::path& data_dir,
                                               const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir);

// Where the time of one build went, for the benchmark (seconds of the build
// thread's wall clock, and what it handled).
struct BuildStats {
  double scan_s = 0;
  double open_s = 0;          // manifest, index creation or opening, writer
  double extract_wait_s = 0;  // waiting for texts that were not ready yet
  double add_s = 0;           // handing documents to the writer (its queue full)
  double commit_s = 0;        // the indexing threads finishing, segments written
  double release_s = 0;       // the writer's release (running merges awaited)
  uint64_t files_indexed = 0;
  uint64_t text_bytes = 0;
};

// build_index with the index directory and the folders never scanned given
// directly (`id` only names the registry entry).
quillon::Result<void, std::string> build_index_in(std::string_view folder, const std::string& name,
                                                  const std::string& id, const std::filesystem::path& index_dir,
                                                  const std::vector<std::filesystem::path>& never_scanned,
                                                  const quillon::Sender<IndexEvent>& progress, bool filter_dev_dir,
                                                  BuildStats* stats = nullptr);

}  // namespace indexer
}  // namespace nimbat
