/*
 * Writes a document store as one stream: block data, then the skip index, then a fixed-size
 * footer. Compressed blocks and whole stacked stores are both appended at written_, and each adds
 * checkpoints starting at first_doc_in_block_, so the two counters and the skip index builder have
 * to advance together. close() consumes the compressor and comes last. compressor_thread_loop
 * drives all this from a channel, one message at a time, and stops at the first error.
 */
#include "engine/store/store_compressor.h"

#include <lz4.h>

#include <string>

#include "engine/common/little_endian.h"
#include "engine/common/panic.h"

namespace quillon {

namespace {

IoError as_io_error(const QuillonError& e) {
  // An I/O error carried inside the engine error is passed on with its own kind; anything else
  // becomes kInvalidData with the error's text.
  if (const SharedIoError* io = e.io_error(); io && *io) return **io;
  return IoError(IoErrorKind::kInvalidData, e.to_string());
}

}  // namespace

BlockCompressor::BlockCompressor(WritePtr output, Compressor compressor)
    : output_(std::move(output)), compressor_(compressor) {}

Result<void, IoError> BlockCompressor::write(std::span<const uint8_t> bytes) {
  QUILLON_TRY(output_.write_all(bytes));
  // Counted only once write_all has succeeded. Checkpoints take their byte offsets from this
  // counter, so output has to go through this method.
  written_ += bytes.size();
  return {};
}

Result<void, IoError> BlockCompressor::compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs) {
  if (num_docs == 0) panic("assertion failed: num_docs_in_block > 0");
  const uint64_t start = written_;
  if (compressor_ == Compressor::kLz4) {
    // Tested before the size is cast to int for the LZ4 calls below.
    if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
      return IoError(IoErrorKind::kInvalidData, "block of " + std::to_string(block.size()) + " bytes is too large for LZ4");
    }
    const int bound = LZ4_compressBound(static_cast<int>(block.size()));
    const size_t needed = 4 + static_cast<size_t>(bound);
    // Only grown, never shrunk: refilling a shrunk buffer would zero it first.
    // The rare block of one large document gets a buffer of its own instead,
    // freed once the block is written.
    std::vector<uint8_t> own;
    std::vector<uint8_t>& compressed = needed > kKeptBufferBytes ? own : compressed_;
    if (compressed.size() < needed) compressed.resize(needed);
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                       reinterpret_cast<char*>(compressed.data() + 4), static_cast<int>(block.size()),
                                       bound);
    if (n <= 0 && !block.empty()) return IoError(IoErrorKind::kInvalidData, "LZ4 block compression failed");
    // The uncompressed length goes in front of the LZ4 data, low byte first: 300 bytes gives 2C 01
    // 00 00.
    for (int i = 0; i < 4; ++i) compressed[i] = static_cast<uint8_t>(block.size() >> (8 * i));
    QUILLON_TRY(write(std::span<const uint8_t>(compressed.data(), 4 + static_cast<size_t>(n))));
  } else {
    QUILLON_TRY(write(block));
  }
  // `start` was taken before the write, so the byte range includes the length prefix. A failed
  // write returns earlier and leaves no checkpoint behind.
  const Checkpoint checkpoint{first_doc_in_block_, first_doc_in_block_ + num_docs, start, written_};
  skip_index_builder_.insert(checkpoint);
  first_doc_in_block_ = checkpoint.doc_end;
  return {};
}

Result<void, IoError> BlockCompressor::stack(const StoreReader& reader) {
  const uint32_t doc_shift = first_doc_in_block_;
  const uint64_t byte_shift = written_;
  const uint64_t region_len = reader.block_region().len();

  // Check the other store's checkpoints before anything is written: they
  // must tile its block region from doc 0 and byte 0, or the shifted ones
  // would not follow ours.
  std::vector<Checkpoint> shifted;
  SkipIndexIterator it = reader.checkpoints();
  // An empty checkpoint at the current end of this store. The first shifted one must follow it,
  // which forces the other store to begin at doc 0 and byte 0.
  Checkpoint prev{doc_shift, doc_shift, byte_shift, byte_shift};
  while (true) {
    auto next = it.next();
    if (!next.ok()) return as_io_error(next.error());
    if (!*next) break;
    const Checkpoint& c = **next;
    // Summed in 64 bits and checked before narrowing. As doc_start <= doc_end, the shifted start
    // then fits u32 too: with a shift of 100, docs [0, 30) become [100, 130).
    const uint64_t doc_end = static_cast<uint64_t>(c.doc_end) + doc_shift;
    if (c.doc_start > c.doc_end || c.byte_start > c.byte_end || c.byte_end > region_len || doc_end > UINT32_MAX) {
      return IoError(IoErrorKind::kInvalidData, "stacked doc store has a damaged skip index");
    }
    const Checkpoint s{c.doc_start + doc_shift, static_cast<uint32_t>(doc_end), c.byte_start + byte_shift,
                       c.byte_end + byte_shift};
    if (!s.follows(prev)) return IoError(IoErrorKind::kInvalidData, "stacked doc store has a damaged skip index");
    shifted.push_back(s);
    prev = s;
  }

  auto region = reader.block_region().read_bytes();
  if (!region.ok()) return as_io_error(region.error());
  // The blocks are copied as they are, without decompressing; only their checkpoints change.
  QUILLON_TRY(write(std::span<const uint8_t>(region->data(), region->len())));
  for (const Checkpoint& c : shifted) {
    skip_index_builder_.insert(c);
    first_doc_in_block_ = c.doc_end;
  }
  return {};
}

Result<void, IoError> BlockCompressor::close() && {
  // Taken before the tail is written, since write() advances written_. It is the offset at which
  // the skip index starts.
  const uint64_t d = written_;
  std::vector<uint8_t> tail;
  std::move(skip_index_builder_).write(tail);
  put_le(tail, kDocStoreVersion, 4);
  put_le(tail, d, 8);
  tail.push_back(static_cast<uint8_t>(compressor_));
  // The zero padding completes a 28-byte footer: 4 for the version, 8 for the offset, 1 for the
  // compressor and 15 zeros.
  tail.resize(tail.size() + 15, 0);
  QUILLON_TRY(write(tail));
  QUILLON_TRY(output_.flush());
  return output_.terminate();
}

namespace store_compressor {

Result<void, IoError> compressor_thread_loop(BlockCompressor compressor, Receiver<CompressorMessage> receiver,
                                             const std::atomic<bool>& abandoned) {
  while (auto message = receiver.recv()) {
    // Keeps receiving without writing, so the remaining messages are drained and dropped.
    if (abandoned.load(std::memory_order_acquire)) continue;
    Result<void, IoError> r;
    if (auto* block = std::get_if<CompressorBlock>(&*message)) {
      r = compressor.compress_block_and_write(block->bytes, block->num_docs);
    } else {
      r = compressor.stack(std::get<StoreReader>(*message));
    }
    if (!r.ok()) {
      // Later sends must fail rather than wait for a reader that is gone.
      receiver.reset();
      return r;
    }
  }
  // Checked again because the flag may be set after the last message. An abandoned store gets no
  // skip index or footer, and the loop still returns success.
  if (abandoned.load(std::memory_order_acquire)) return {};
  return std::move(compressor).close();
}

}  // namespace store_compressor

}  // namespace quillon
