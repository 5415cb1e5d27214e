// Block coding of sorted string tables: the block writer (DeltaWriter) and
// the sequential readers (BlockReader, DeltaReader).
//
// Block: u32 length (payload length + 1), u8 flag (0 stored, 1 one zstd
// frame), payload = value section then key section. A length below 2 (the u32
// 0 end marker) ends the block stream.
//
// Key entry, prefix-coded against the previous key of the same block (the
// first key of a block against the empty key): keep = common prefix length,
// add = suffix length; keep < 16 and add < 16 give the one byte
// keep | add << 4, anything else the byte 01, varint keep, varint add. Then
// the suffix. (01 never occurs as a one-byte header: it would describe a key
// that is a prefix of its predecessor.)
//
// Readers distrust the bytes: a block running past the data, an entry running
// past its block, a keep longer than the previous key, a damaged value section
// or a zstd frame announcing more than the frame can hold give an error value
// (DataCorruption, or the I/O errors named below), never a read out of range.
//
// Thread safety: writers and readers belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/ownedbytes/owned_bytes.h"
#include "engine/sstable/value_codec.h"
#include "engine/directory/write_ptr.h"

namespace quillon {

// [start, end) of a written block in the table.
struct BlockRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

class DeltaWriter {
 public:
  // A block is cut once its key section holds more than this many bytes.
  static constexpr size_t kBlockThreshold = 4000;
  // Payloads up to this size are never offered to zstd.
  static constexpr size_t kCompressionThreshold = 2048;
  static constexpr int kZstdLevel = 3;

  explicit DeltaWriter(WritePtr output);

  // Appends the key entry (keep, suffix) to the key section.
  void write_key_entry(size_t keep, std::span<const uint8_t> suffix);
  size_t key_section_len() const { return keys_.size(); }

  // Writes the current block with the value section of `values` (which is
  // then cleared) and returns its range; nothing when no key is pending.
  Result<std::optional<BlockRange>, IoError> flush_block(ValueWriter& values);

  // Raw bytes after the blocks (end marker, index, footer).
  Result<void, IoError> write_all(std::span<const uint8_t> bytes);
  // Bytes written so far: the current table offset.
  uint64_t written() const { return written_; }
  Result<void, IoError> flush() { return output_.flush(); }
  WritePtr take_output() { return std::move(output_); }

 private:
  WritePtr output_;
  uint64_t written_ = 0;
  std::vector<uint8_t> keys_;
  // Value section, then the payload to compress.
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> compressed_;
};

// Reads the blocks of a byte run one after another.
class BlockReader {
 public:
  explicit BlockReader(OwnedBytes data) : data_(std::move(data)) {}

  // Loads the next block's payload. False at the end of the bytes or at a
  // length below 2. Errors: unexpected end "failed to read block_len" /
  // "failed to read block content"; zstd's error text (kind other), among
  // them "Destination buffer is too small" for a frame that needs more room
  // than its header announced (or 1 MiB without a size in the header);
  // DataCorruption for a frame announcing a size it cannot hold.
  Result<bool> read_block();
  // The payload of the current block.
  std::span<const uint8_t> buffer() const { return payload_; }

 private:
  OwnedBytes data_;
  std::span<const uint8_t> payload_;
  // Decompressed payloads; stored payloads are read in place.
  std::vector<uint8_t> decompressed_;
};

namespace sstable {

// The room a compressed payload is decompressed into when its frame does not
// record its size.
inline constexpr size_t kDefaultDecompressRoom = 1 << 20;

// Decodes the key entry at payload[*pos]: keep, and the suffix range. Nothing
// when the entry runs past the payload.
struct KeyEntry {
  size_t keep = 0;
  size_t suffix_start = 0;
  size_t suffix_len = 0;
};
std::optional<KeyEntry> decode_key_entry(std::span<const uint8_t> payload, size_t* pos);

// Appends the key entry bytes for (keep, add).
void encode_key_header(size_t keep, size_t add, std::vector<uint8_t>& out);

QuillonError corruption(std::string detail);

}  // namespace sstable

// Walks the key entries of a byte run, block after block.
template <class VR>
class DeltaReader {
 public:
  explicit DeltaReader(OwnedBytes data) : block_reader_(std::move(data)) {}

  // Moves to the next entry; false once the blocks end.
  Result<bool> advance() {
    std::span<const uint8_t> payload = block_reader_.buffer();
    if (!loaded_ || offset_ >= payload.size()) {
      QUILLON_TRY_ASSIGN(const bool more, block_reader_.read_block());
      if (!more) return false;
      payload = block_reader_.buffer();
      auto value_len = value_reader_.load(payload);
      if (!value_len) return sstable::corruption("damaged value section");
      loaded_ = true;
      offset_ = *value_len;
      idx_ = 0;
      if (offset_ >= payload.size()) return sstable::corruption("block without keys");
    } else {
      ++idx_;
    }
    if (idx_ >= value_reader_.num_values()) return sstable::corruption("more keys than values in a block");
    auto entry = sstable::decode_key_entry(payload, &offset_);
    if (!entry) return sstable::corruption("key entry runs past its block");
    if (entry->keep > key_.size()) return sstable::corruption("key entry keeps more than the previous key");
    key_.resize(entry->keep);
    const auto suffix = payload.subspan(entry->suffix_start, entry->suffix_len);
    key_.insert(key_.end(), suffix.begin(), suffix.end());
    keep_ = entry->keep;
    return true;
  }

  std::span<const uint8_t> key() const { return key_; }
  // Of the current entry: the bytes shared with the previous key, and the
  // bytes added after them.
  size_t common_prefix_len() const { return keep_; }
  std::span<const uint8_t> suffix() const { return std::span<const uint8_t>(key_).subspan(keep_); }
  typename VR::Value value() const { return value_reader_.value(idx_); }

 private:
  BlockReader block_reader_;
  VR value_reader_;
  bool loaded_ = false;
  size_t offset_ = 0;
  size_t idx_ = 0;
  size_t keep_ = 0;
  std::vector<uint8_t> key_;
};

}  // namespace quillon
