// StoreReader: reads a segment's ".store" file (the document store).
//
// File (the common footer already stripped by the managed directory):
//   block region   the stored blocks back to back from offset 0; length D
//   skip index     see skip_index.h
//   StoreFooter    28 bytes: u32 store version (2 written; 1 and 2 read),
//                  u64 D, u8 decompressor id (0 none, 1 LZ4), 15 zero bytes
//
// A stored block, before compression: the n documents back to back, n u32
// start offsets (from the block start, the first 0), u32 n. On disk a None
// block is that; an LZ4 block is a u32 uncompressed length followed by the
// LZ4 block format (no frame).
//
// A block cache of up to `cache_num_blocks` decompressed blocks (keyed by
// their byte start) serves documents fetched one after another from the same
// block; cache_stats() shows how many blocks and bytes it holds. The skip
// index's finest layer is decoded at the first fetch and kept (24 bytes a
// block), so that a fetch finds its block by binary search.
//
// Errors: open gives I/O errors "File corrupted. The file is smaller than
// Footer::SIZE_IN_BYTES (len=N)." (unexpected end), "Invalid doc store
// version N" and "unknown compressor id N" (invalid data); fetch_doc gives
// InvalidArgument "Failed to lookup Doc #N." for a doc id past the store,
// block errors as I/O errors ("doc store block not completely decompressed,
// data corruption", ...), and the stored-document decoder's
// DeserializeErrors. Damage the format gives no text for (a D past the body,
// a block address past the block region, an offset table that does not fit
// its block, an LZ4 length no block of that size can expand to) is
// DataCorruption. No failure changes the reader.
//
// Thread safety: a StoreReader is a cheap handle on immutable state plus the
// cache, which one mutex guards; share it between threads freely. Reading and
// decompressing happen outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/common/bitset.h"
#include "engine/common/error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/document/compact_doc.h"
#include "engine/document/stored_doc.h"
#include "engine/store/skip_index.h"

namespace quillon {

enum class Decompressor : uint8_t {
  kNone = 0,
  kLz4 = 1,
};

inline constexpr size_t kStoreFooterLen = 28;
inline constexpr uint32_t kDocStoreVersion = 2;

// What the block cache holds.
struct StoreCacheStats {
  // Decompressed blocks held, and their bytes.
  size_t num_blocks = 0;
  size_t num_bytes = 0;
  // Block reads served from the cache, and reads that decompressed.
  uint64_t hits = 0;
  uint64_t misses = 0;
};

class AliveDocBytes;

class StoreReader {
 public:
  // `store` ends with the 28-byte store footer; 0 cached blocks means no
  // cache.
  static Result<StoreReader> open(const FileSlice& store, size_t cache_num_blocks);

  // The stored document `doc_id`, decoded.
  Result<CompactDoc> fetch_doc(uint32_t doc_id) const;
  // The stored bytes of `doc_id`, undecoded.
  Result<OwnedBytes> get_document_bytes(uint32_t doc_id) const;

  // The decompressed block of a finest-layer checkpoint.
  Result<OwnedBytes> read_block(const Checkpoint& checkpoint) const;
  // The byte range [first, second) of the document at `pos` in `block`.
  // Errors: InternalError "Attempted to read doc from wrong block" past the
  // count, IoError "failed to fill whole buffer" at the count.
  static Result<std::pair<size_t, size_t>> doc_bytes_in_block(const OwnedBytes& block, uint32_t pos);

  // The stored bytes of every document in `alive` (every document when
  // null), in doc-id order.
  AliveDocBytes alive_doc_bytes(const ReadOnlyBitSet* alive) const;

  // Every finest-layer checkpoint, in order.
  SkipIndexIterator checkpoints() const;
  const FileSlice& block_region() const;
  Decompressor decompressor() const;
  DocStoreVersion version() const;
  StoreCacheStats cache_stats() const;

 private:
  struct Inner;
  explicit StoreReader(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Result<Checkpoint> seek(uint32_t doc_id) const;
  std::shared_ptr<Inner> inner_;
};

class AliveDocBytes {
 public:
  // The next alive document's bytes or the error met for it; nothing at the
  // end.
  std::optional<Result<OwnedBytes>> next();

 private:
  friend class StoreReader;
  AliveDocBytes(StoreReader reader, const ReadOnlyBitSet* alive)
      : reader_(std::move(reader)), alive_(alive), iter_(reader_.checkpoints()) {}
  void load_next_checkpoint();

  StoreReader reader_;
  const ReadOnlyBitSet* alive_;
  SkipIndexIterator iter_;
  bool started_ = false;
  uint32_t last_doc_ = 0;
  uint32_t doc_ = 0;
  std::optional<Checkpoint> checkpoint_;
  std::optional<Result<OwnedBytes>> block_;
  uint32_t pos_in_block_ = 0;
  // A damaged skip index met while walking; reported once, then the end.
  std::optional<QuillonError> walk_error_;
};

}  // namespace quillon
