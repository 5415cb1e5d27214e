/*
 * Turns a doc id into that document's bytes. open() checks the footer and loads the skip index; a
 * fetch then goes through seek() for the checkpoint, read_block() for the decompressed block and
 * doc_bytes_in_block() for the range to cut out. AliveDocBytes takes the last two steps as well,
 * but walks the checkpoints in order instead of seeking. Copies of a StoreReader share one Inner,
 * and with it the cache, its counters and the decoded checkpoint list.
 */
#include "engine/store/store_reader.h"

#include <lz4.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/little_endian.h"
#include "engine/store/lru_cache.h"

namespace quillon {

namespace {

QuillonError corrupt(std::string what) { return DataCorruption::comment_only("doc store: " + std::move(what)); }

QuillonError io(IoError e) { return QuillonError::from_io_error(std::move(e)); }

// No LZ4 block expands more than this many times (a match token adds at
// most 255 bytes per byte of length code), plus a small constant.
constexpr uint64_t kLz4MaxRatio = 255;
constexpr uint64_t kLz4Slack = 64;

// Gives the block in a buffer of its own. An uncompressed block is copied; an LZ4 block is decoded
// into a buffer sized by its u32 length prefix, which must match the decoded length exactly.
Result<OwnedBytes> decompress(Decompressor decompressor, const OwnedBytes& raw) {
  if (decompressor == Decompressor::kNone) return OwnedBytes::from_vec(std::vector<uint8_t>(raw.begin(), raw.end()));
  if (raw.len() < 4) return io(IoError(IoErrorKind::kInvalidData, ""));
  const uint64_t uncompressed = get_le(raw.data(), 4);
  const uint64_t compressed = raw.len() - 4;
  // The prefix comes from the file, so it is bounded before it sizes an allocation: 10 compressed
  // bytes may claim at most 10 * 255 + 64 = 2614. The second test keeps the compressed length
  // within the int that LZ4 takes.
  if (uncompressed > compressed * kLz4MaxRatio + kLz4Slack || compressed > static_cast<uint64_t>(INT32_MAX)) {
    return corrupt("LZ4 block of " + std::to_string(compressed) + " bytes claims " + std::to_string(uncompressed) +
                   " bytes");
  }
  // Left uninitialised: the decoder writes every byte that is kept.
  std::shared_ptr<uint8_t[]> out(new uint8_t[uncompressed == 0 ? 1 : uncompressed]);
  // The decoder stops with a negative result when the data is malformed or would overrun the
  // output. A prefix that is too small therefore fails at n < 0, and one that is too large fails
  // the length comparison further down.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(raw.data() + 4), reinterpret_cast<char*>(out.get()),
                                    static_cast<int>(compressed), static_cast<int>(uncompressed));
  if (n < 0) {
    // Undoes the decoder's encoding of the position: -8 is reported as offset 7.
    return io(IoError(IoErrorKind::kInvalidData,
                      "LZ4 block decoding failed at input offset " + std::to_string(-n - 1) + ", data corruption"));
  }
  if (static_cast<uint64_t>(n) != uncompressed) {
    return io(IoError(IoErrorKind::kInvalidData, "doc store block not completely decompressed, data corruption"));
  }
  // Taken before the move below, because the order in which call arguments are evaluated is
  // unspecified and out.get() could otherwise see an emptied pointer.
  const uint8_t* data = out.get();
  return OwnedBytes(data, static_cast<size_t>(uncompressed), std::shared_ptr<const void>(std::move(out)));
}

}  // namespace

// The state behind every copy of a reader. Once open() returns, only two groups of fields change:
// the cache with its counters, under cache_mutex, and the flat list, inside flat_once.
struct StoreReader::Inner {
  Decompressor decompressor = Decompressor::kNone;
  DocStoreVersion version = DocStoreVersion::kV2;
  FileSlice block_region = FileSlice::empty();
  SkipIndex skip_index;
  // Absent without a cache.
  std::optional<LruCache<uint64_t, OwnedBytes>> cache;
  // Guards cache, cached_bytes, hits and misses.
  mutable std::mutex cache_mutex;
  // Sum of the lengths of the cached blocks, adjusted by read_block() at each insertion.
  size_t cached_bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  // The finest layer decoded once, at the first seek: a seek is then a
  // binary search instead of a walk through the layers' VInts. Left empty
  // (seeks walk the layers) when the layer does not decode or its
  // checkpoints do not follow each other.
  std::once_flag flat_once;
  std::vector<Checkpoint> flat;
  // Tells a list that could not be built from one that is rightly empty: for a store without
  // documents this is true and flat has no entries.
  bool flat_ok = false;

  Inner(SkipIndex index) : skip_index(std::move(index)) {}

  // Collects into a local vector and publishes it only when the whole layer has passed, so an
  // early return leaves flat empty and flat_ok false. seek() then falls back to the skip index
  // instead of failing.
  void flatten() {
    SkipIndexIterator it = skip_index.checkpoints();
    std::vector<Checkpoint> all;
    while (true) {
      auto next = it.next();
      if (!next.ok()) return;
      if (!*next) break;
      // The binary search in seek() needs doc_end to grow from entry to entry, so a break in the
      // sequence or an empty doc range gives up the list.
      if (!all.empty() && !(*next)->follows(all.back())) return;
      if ((*next)->doc_end <= (*next)->doc_start) return;
      all.push_back(**next);
    }
    flat = std::move(all);
    flat_ok = true;
  }
};

Result<StoreReader> StoreReader::open(const FileSlice& store, size_t cache_num_blocks) {
  const size_t len = store.len();
  if (len < kStoreFooterLen) {
    return io(unexpected_eof("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                             std::to_string(len) + ")."));
  }
  const size_t body_len = len - kStoreFooterLen;
  auto footer = store.read_bytes_slice(body_len, len);
  if (!footer.ok()) return io(std::move(footer).error());
  const uint32_t version = static_cast<uint32_t>(get_le(footer->data(), 4));
  if (version != 1 && version != 2) {
    return io(IoError(IoErrorKind::kInvalidData, "Invalid doc store version " + std::to_string(version)));
  }
  // Footer layout: the version at bytes 0 to 3, D at 4 to 11, the compressor id at 12.
  const uint64_t d = get_le(footer->data() + 4, 8);
  const uint8_t id = (*footer)[12];
  if (id > 1) return io(IoError(IoErrorKind::kInvalidData, "unknown compressor id " + std::to_string(id)));
  // Must come before the two slices that use d. A d equal to body_len passes here and leaves the
  // skip index zero bytes, which SkipIndex::open has to judge.
  if (d > body_len) return corrupt("skip index offset " + std::to_string(d) + " past the body");

  auto skip_bytes = store.read_bytes_slice(d, body_len);
  if (!skip_bytes.ok()) return io(std::move(skip_bytes).error());
  QUILLON_TRY_ASSIGN(SkipIndex skip_index, SkipIndex::open(std::move(skip_bytes).value()));

  auto inner = std::make_shared<Inner>(std::move(skip_index));
  inner->decompressor = static_cast<Decompressor>(id);
  inner->version = static_cast<DocStoreVersion>(version);
  inner->block_region = store.slice(0, d);
  if (cache_num_blocks > 0) inner->cache.emplace(cache_num_blocks);
  return StoreReader(std::move(inner));
}

const FileSlice& StoreReader::block_region() const { return inner_->block_region; }
Decompressor StoreReader::decompressor() const { return inner_->decompressor; }
DocStoreVersion StoreReader::version() const { return inner_->version; }
SkipIndexIterator StoreReader::checkpoints() const { return inner_->skip_index.checkpoints(); }

// Takes the lock so that the four numbers belong to the same moment.
StoreCacheStats StoreReader::cache_stats() const {
  std::lock_guard<std::mutex> lock(inner_->cache_mutex);
  StoreCacheStats stats;
  stats.num_blocks = inner_->cache ? inner_->cache->len() : 0;
  stats.num_bytes = inner_->cached_bytes;
  stats.hits = inner_->hits;
  stats.misses = inner_->misses;
  return stats;
}

// The lock is held for the lookup and again for the insertion, but not while reading and
// decompressing. Two threads that miss the same block may therefore both decompress it. A miss is
// counted before the checkpoint is checked, so a read that fails counts too; without a cache
// nothing is counted.
Result<OwnedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  Inner& in = *inner_;
  if (in.cache) {
    std::lock_guard<std::mutex> lock(in.cache_mutex);
    if (auto hit = in.cache->get(checkpoint.byte_start)) {
      ++in.hits;
      return std::move(*hit);
    }
    ++in.misses;
  }
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > in.block_region.len()) {
    return corrupt("block [" + std::to_string(checkpoint.byte_start) + ", " + std::to_string(checkpoint.byte_end) +
                   ") outside the block region");
  }
  auto raw = in.block_region.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_end);
  if (!raw.ok()) return io(std::move(raw).error());
  QUILLON_TRY_ASSIGN(OwnedBytes block, decompress(in.decompressor, *raw));
  if (in.cache) {
    std::lock_guard<std::mutex> lock(in.cache_mutex);
    in.cached_bytes += block.len();
    // put() returns the blocks that left the cache, and their lengths come off the total.
    for (const OwnedBytes& gone : in.cache->put(checkpoint.byte_start, block)) in.cached_bytes -= gone.len();
  }
  return block;
}

// Works backwards from the end of the block: the count, then the offset table before it. With
// documents of 2, 1 and 3 bytes the block has 6 + 12 + 4 = 22 bytes and the table starts at 22 - 4
// - 12 = 6; position 2 gives start 3 and end 6.
Result<std::pair<size_t, size_t>> StoreReader::doc_bytes_in_block(const OwnedBytes& block, uint32_t pos) {
  if (block.len() < 4) return corrupt("block shorter than its document count");
  const uint64_t n = get_le(block.data() + block.len() - 4, 4);
  if (pos > n) return QuillonError::internal_error("Attempted to read doc from wrong block");
  if (pos == n) return io(unexpected_eof());
  // Dividing the space instead of multiplying the count avoids overflow, and it keeps the
  // subtraction for the table start from going below zero.
  if (n > (block.len() - 4) / 4) return corrupt("offset table larger than its block");
  const size_t table = block.len() - 4 - static_cast<size_t>(n) * 4;
  const size_t start = get_le(block.data() + table + 4 * static_cast<size_t>(pos), 4);
  // The last document has no following offset and ends where the table starts.
  const size_t end = pos + 1 < n ? get_le(block.data() + table + 4 * (static_cast<size_t>(pos) + 1), 4) : table;
  if (start > end || end > table) return corrupt("document offsets outside their block");
  return std::make_pair(start, end);
}

Result<Checkpoint> StoreReader::seek(uint32_t doc_id) const {
  Inner& in = *inner_;
  // Concurrent first seeks wait here until the list is complete; afterwards it is read without a
  // lock.
  std::call_once(in.flat_once, [&in] { in.flatten(); });
  if (in.flat_ok) {
    // Finds the first checkpoint whose doc_end is greater than doc_id. With [0, 17) and [17, 34),
    // doc 17 skips the first, since 17 <= 17, and lands in the second.
    const auto it = std::partition_point(in.flat.begin(), in.flat.end(),
                                         [doc_id](const Checkpoint& c) { return c.doc_end <= doc_id; });
    if (it == in.flat.end()) {
      return QuillonError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc_id) + ".");
    }
    // flatten() does not require the first checkpoint to start at doc 0. This check also keeps
    // doc_id - doc_start in get_document_bytes() from wrapping around.
    if (it->doc_start > doc_id) return corrupt("checkpoint starts after the doc it was found for");
    return *it;
  }
  QUILLON_TRY_ASSIGN(const auto checkpoint, inner_->skip_index.seek(doc_id));
  if (!checkpoint) return QuillonError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc_id) + ".");
  if (checkpoint->doc_start > doc_id) return corrupt("checkpoint starts after the doc it was found for");
  return *checkpoint;
}

Result<OwnedBytes> StoreReader::get_document_bytes(uint32_t doc_id) const {
  QUILLON_TRY_ASSIGN(const Checkpoint checkpoint, seek(doc_id));
  QUILLON_TRY_ASSIGN(const OwnedBytes block, read_block(checkpoint));
  QUILLON_TRY_ASSIGN(const auto range, doc_bytes_in_block(block, doc_id - checkpoint.doc_start));
  return block.slice(range.first, range.second);
}

// The version goes along because the stored form of some values depends on it; dates, for one,
// have a different unit in version 1.
Result<CompactDoc> StoreReader::fetch_doc(uint32_t doc_id) const {
  QUILLON_TRY_ASSIGN(const OwnedBytes bytes, get_document_bytes(doc_id));
  return StoredDocDeserializer::deserialize_doc(std::span<const uint8_t>(bytes.data(), bytes.len()), inner_->version);
}

AliveDocBytes StoreReader::alive_doc_bytes(const ReadOnlyBitSet* alive) const { return AliveDocBytes(*this, alive); }

// ---- AliveDocBytes -----------------------------------------------------------------

void AliveDocBytes::load_next_checkpoint() {
  // Both belong to the checkpoint being left. The new block is not read yet, so a block with no
  // live document is passed over without being decompressed.
  block_.reset();
  pos_in_block_ = 0;
  auto next = iter_.next();
  if (!next.ok()) {
    walk_error_ = std::move(next).error();
    checkpoint_.reset();
    return;
  }
  checkpoint_ = *next;
}

// The first call walks all checkpoints once to learn where the documents end. After that each call
// steps doc_ forward to the next live document, moving to a new checkpoint when the current one is
// used up.
std::optional<Result<OwnedBytes>> AliveDocBytes::next() {
  if (!started_) {
    started_ = true;
    // The walk ends at the last checkpoint's doc end.
    SkipIndexIterator all = reader_.checkpoints();
    while (true) {
      auto c = all.next();
      if (!c.ok()) {
        walk_error_ = std::move(c).error();
        break;
      }
      if (!*c) break;
      last_doc_ = (*c)->doc_end;
    }
    if (walk_error_) {
      last_doc_ = 0;
      return Result<OwnedBytes>(std::move(*walk_error_));
    }
    load_next_checkpoint();
  }
  while (doc_ < last_doc_) {
    // Advanced before anything can fail, so a document that gives an error is not tried again and
    // the following call goes on after it.
    const uint32_t doc = doc_++;
    while (checkpoint_ && doc >= checkpoint_->doc_end) load_next_checkpoint();
    if (walk_error_) {
      // Makes the loop condition false from now on, so the error is followed by the end.
      last_doc_ = 0;
      QuillonError e = std::move(*walk_error_);
      walk_error_.reset();
      return Result<OwnedBytes>(std::move(e));
    }
    // Counted before the alive check, because deleted documents still occupy a place in the block.
    // In [17, 34) with 17 deleted, doc 18 must read position 1.
    const uint32_t pos = pos_in_block_++;
    if (alive_ != nullptr && !alive_->contains(doc)) continue;
    if (!checkpoint_) {
      return Result<OwnedBytes>(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"));
    }
    // Read at the first live document and kept for the rest of the block. A failed read is kept as
    // well, so each further live document of the block reports the error without another attempt.
    if (!block_) block_ = reader_.read_block(*checkpoint_);
    if (!block_->ok()) {
      const QuillonError& e = block_->error();
      // Keeps the kind of an underlying I/O error; other errors, such as corruption, become
      // invalid data.
      const IoErrorKind kind = e.io_error() && *e.io_error() ? (*e.io_error())->kind() : IoErrorKind::kInvalidData;
      return Result<OwnedBytes>(QuillonError::from_io_error(IoError(kind, "error when reading block in doc store")));
    }
    const OwnedBytes& block = block_->value();
    auto range = StoreReader::doc_bytes_in_block(block, pos);
    if (!range.ok()) return Result<OwnedBytes>(std::move(range).error());
    return Result<OwnedBytes>(block.slice(range->first, range->second));
  }
  return std::nullopt;
}

}  // namespace quillon
