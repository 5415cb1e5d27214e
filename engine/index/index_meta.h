// IndexMeta: the content of "meta.json", the one small file that says what an
// index is — its settings, its committed segments, its schema, the stamp of
// its last commit and an optional commit payload.
//
// The file is written whole by save_metas (pretty JSON with two blanks of
// indentation and a final line feed, replaced atomically) and read by
// load_metas, which reads leniently: members in any order, unknown members
// ignored, optional members defaulted. A file that is not UTF-8 or cannot be
// read as an index meta is DataCorruption of "meta.json", whatever is wrong
// inside it; reading never trusts a count or a length from the file.
//
// Thread safety: the records are plain values (segment handles are shared
// and immutable). save_metas and load_metas may run on different threads at
// once: the atomic replacement makes each read see one complete version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/directory/directory.h"
#include "engine/index/opstamp.h"
#include "engine/index/segment_meta.h"
#include "engine/schema/schema.h"

namespace quillon {

// The compression of the document store's blocks; the value is the
// decompressor id the store writes in its footer.
enum class Compressor : uint8_t {
  kNone = 0,
  kLz4 = 1,
};

// "none", "lz4".
std::string_view compressor_name(Compressor compressor);

struct IndexSettings {
  Compressor docstore_compression = Compressor::kLz4;
  // Whether the document store compresses its blocks on a thread of its own.
  bool docstore_compress_dedicated_thread = true;
  // Uncompressed bytes at which the document store closes a block.
  uint64_t docstore_blocksize = 16384;

  bool operator==(const IndexSettings&) const = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  // In the writer's order.
  std::vector<SegmentMeta> segments;
  Schema schema;
  // The stamp of the last commit; 0 in a new index.
  Opstamp opstamp = 0;
  // Attached to the last commit.
  std::optional<std::string> payload;
};

// "meta.json" as read, before its segments are registered.
struct UntrackedIndexMeta {
  IndexSettings index_settings;
  std::vector<InnerSegmentMeta> segments;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // Registers every segment in `inventory`, in order.
  IndexMeta track(const SegmentMetaInventory& inventory) &&;
};

// Reads "meta.json" from `directory` and registers its segments in
// `inventory`. A file that cannot be read is the directory's OpenReadError
// (FileDoesNotExist when there is none); one that is not UTF-8 or not a valid
// index meta is DataCorruption, and then nothing is registered.
Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory);

// Syncs the folder, then replaces "meta.json" atomically with `metas`. Any
// failure is IoError and leaves the previous file in place.
Result<void> save_metas(const IndexMeta& metas, Directory& directory);

}  // namespace quillon
