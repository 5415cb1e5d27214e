// The index manifest "manifest.json": for every file the scan listed at the
// last successful build, the size and last-write time that build saw, and
// the commit of the index it describes. The next build compares a fresh
// scan with it, so that only new, changed and removed files reach the
// engine. It lives in the index directory beside the engine's files; the
// engine never reads it.
//
// Layout as written (pretty JSON, two blanks per level, no final line feed,
// members of "files" in no particular order; a build writes them in scan
// order):
//   {
//     "format_version": 8,
//     "commit_opstamp": 12,
//     "files": {
//       "/home/u/docs/a.txt": {
//         "size": 12,
//         "modified_ms": 1700000000999
//       }
//     }
//   }
// Keys are path identities (path_identity in file_types.h): the path for a
// path that is valid UTF-8, an escaped form of its bytes otherwise, so two
// files never share a key. Reading also accepts the members in any order
// (extra ones skipped), no "commit_opstamp", and the array forms
// [version, {...}] and [size, modified_ms].
//
// Format versions and what a build does with each (upgrade_rule):
//   6  the segmented fields of the index hold their terms as written, not
//      lower-cased: lower-cased queries would miss them, so the index is
//      rebuilt.
//   7  keys were path texts, invalid bytes replaced by U+FFFD. Upgraded in
//      place when no key holds U+FFFD (each key is then exactly its path's
//      identity); otherwise the files behind such keys cannot be told apart
//      and the index is rebuilt.
//   8  the current format.
//   any other: the index is rebuilt.
//
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/result.h"
#include "src/indexer/key_list.h"

namespace nimbat::indexer {

inline constexpr std::string_view kManifestFile = "manifest.json";

struct FileMeta {
  uint64_t size = 0;
  uint64_t modified_ms = 0;

  bool operator==(const FileMeta&) const = default;
};

// What a build does with a manifest of a format version.
enum class ManifestUse {
  kRead,     // the current format
  kUpgrade,  // an older format whose content can be carried over
  kRebuild,  // no use: the index is built from scratch
};

struct IndexManifest {
  static constexpr uint32_t kFormatVersion = 8;

  uint32_t format_version = kFormatVersion;
  // The stamp of the index commit this manifest was written for; none in a
  // manifest of an older format.
  std::optional<uint64_t> commit_opstamp;
  // By path identity, compared exactly.
  KeyList<FileMeta> files;

  static ManifestUse upgrade_rule(uint32_t format_version);

  // The manifest of `index_dir` in the current format (upgraded when its
  // format allows), or nothing when the directory has no ".managed.json",
  // or "manifest.json" is missing, unreadable, not UTF-8, not a manifest by
  // the rules above, or of a format that cannot be upgraded. Silent.
  static std::optional<IndexManifest> load(const std::filesystem::path& index_dir);

  // Writes the whole file through a temporary file, a flush to disk and a
  // rename, so a crash leaves the old manifest or the new one. Fails with
  // "写入索引清单失败: {path} ({reason})".
  static quillon::Result<void, std::string> save(const IndexManifest& manifest, const std::filesystem::path& path);

  // One file of a manifest being written: false after the last one.
  using Source = std::function<bool(std::string& key, FileMeta& meta)>;
  // save() of a manifest of the current format whose files `next` gives one
  // at a time (keys unique, any order): the file is written while they
  // come, so the manifest of a large folder is never held whole.
  static quillon::Result<void, std::string> save_streamed(const std::filesystem::path& path,
                                                          std::optional<uint64_t> commit_opstamp, const Source& next);
};

// The file's text (see the file comment).
std::string serialize_manifest(const IndexManifest& manifest);
// The manifest of a text as written, or the reader's error; the format
// version is neither checked nor upgraded here.
quillon::Result<IndexManifest, std::string> parse_manifest(std::string_view text);

}  // namespace nimbat::indexer
