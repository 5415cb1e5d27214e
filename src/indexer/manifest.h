// The index manifest "manifest.json": for every file the scan listed at the
// last successful build, the size and last-write time that build saw. The
// next build compares a fresh scan with it, so that only new, changed and
// removed files reach the engine. It lives in the index directory beside
// the engine's files; the engine never reads it.
//
// Layout as written (pretty JSON, two blanks per level, no final line feed,
// members of "files" in no particular order):
//   {
//     "format_version": 7,
//     "files": {
//       "/home/u/docs/a.txt": {
//         "size": 12,
//         "modified_ms": 1700000000999
//       }
//     }
//   }
// Reading also accepts the members in any order (extra ones skipped) and
// the array forms [7, {...}] and [size, modified_ms].
//
// Includes the standard library and the engine's result. Runs on a build
// worker; nothing is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/common/result.h"

namespace nimbat::indexer {

inline constexpr std::string_view kManifestFile = "manifest.json";

struct FileMeta {
  uint64_t size = 0;
  uint64_t modified_ms = 0;

  bool operator==(const FileMeta&) const = default;
};

struct IndexManifest {
  // A manifest of another version means a full rebuild. 7: the segmented
  // fields hold lower-cased terms; an index of version 6 holds them as
  // written and is rebuilt rather than searched with lower-cased queries.
  static constexpr uint32_t kFormatVersion = 7;

  uint32_t format_version = kFormatVersion;
  // By path text (invalid UTF-8 replaced by U+FFFD), compared exactly.
  std::unordered_map<std::string, FileMeta> files;

  // The manifest of `index_dir`, or nothing when the directory has no
  // ".managed.json", or "manifest.json" is missing, unreadable, not UTF-8,
  // not a manifest by the rules above, or of another format version.
  // Silent.
  static std::optional<IndexManifest> load(const std::filesystem::path& index_dir);

  // Writes the whole file through a temporary file, a flush to disk and a
  // rename, so a crash leaves the old manifest or the new one. Fails with
  // "写入索引清单失败: {path}".
  static quillon::Result<void, std::string> save(const IndexManifest& manifest, const std::filesystem::path& path);
};

// The file's text (see the file comment).
std::string serialize_manifest(const IndexManifest& manifest);
// The manifest of a text, or the reader's error; format_version is not
// checked here.
quillon::Result<IndexManifest, std::string> parse_manifest(std::string_view text);

}  // namespace nimbat::indexer
