// StoreWriter: writes the ".store" file of a new or merged segment.
//
// Documents are appended to an in-memory block; after every document, when
// the block's bytes plus 8 per document exceed the block size, the block gets
// its start offsets and count appended and goes to the BlockCompressor,
// either inline or through a bounded channel of 3 messages to
// "docstore-compressor-thread", which overlaps compression with indexing.
// stack() appends another store's compressed blocks unchanged (merges of
// segments without deletions).
//
// Calling order: create, any mix of append_document, append_doc_bytes and
// stack in doc-id order, then close exactly once.
//
// A writer destroyed without close() leaves the file unfinished (no skip
// index or footer, like any failed write) and waits for its compressor thread
// to drop what is still queued; it never ends the process.
//
// Errors: the output's I/O errors; with the thread, an error it met comes
// back from the next send or from close(), "Unidentified error." when it
// ended without one, "Compressing thread panicked." and "Thread already
// joined." (all I/O errors of kind other).
//
// Thread safety: a writer is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/common/thread.h"
#include "engine/directory/write_ptr.h"
#include "engine/document/compact_doc.h"
#include "engine/index/index_meta.h"
#include "engine/schema/schema.h"
#include "engine/store/store_compressor.h"
#include "engine/store/store_reader.h"

namespace quillon {

inline constexpr size_t kCompressorChannelCapacity = 3;
inline constexpr const char* kCompressorThreadName = "docstore-compressor-thread";

// The compressor thread of one store: the sending end of its channel and
// its join handle.
class CompressorThread {
 public:
  static Result<CompressorThread, IoError> start(BlockCompressor compressor);
  CompressorThread(CompressorThread&&) noexcept = default;
  CompressorThread& operator=(CompressorThread&&) noexcept = default;
  ~CompressorThread();

  // Queues a message, waiting while 3 are queued. When the thread has ended,
  // joins it: its error, or "Unidentified error.".
  Result<void, IoError> send(CompressorMessage message);
  // Closes the channel and waits for the thread's result.
  Result<void, IoError> finish();
  // Waits for the thread: its result, "Compressing thread panicked." or
  // "Thread already joined.".
  Result<void, IoError> join_thread();

 private:
  struct Shared {
    std::atomic<bool> abandoned{false};
    std::optional<IoError> error;
  };
  CompressorThread() = default;

  Sender<CompressorMessage> sender_;
  std::optional<JoinHandle> handle_;
  std::shared_ptr<Shared> shared_;
};

class StoreWriter {
 public:
  // Starts the compressor thread when `dedicated_thread`; fails only when it
  // cannot be started.
  static Result<StoreWriter, IoError> create(WritePtr output, Compressor compressor, size_t block_size,
                                             bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept = default;
  StoreWriter& operator=(StoreWriter&&) noexcept = default;
  ~StoreWriter() = default;

  // Appends the stored values of `doc` (stored-document encoding) as the next
  // document, texts longer than `max_text_bytes` cut (serialize_doc).
  Result<void> append_document(const Schema& schema, const CompactDoc& doc, uint64_t max_text_bytes = UINT64_MAX);
  // Appends one document already serialised (copied from another store).
  Result<void, IoError> append_doc_bytes(std::span<const uint8_t> doc_bytes);
  // Finishes the current block and hands it on; nothing when it is empty.
  Result<void, IoError> send_current_block_to_compressor();
  // Hands on the current block, then appends every block of `reader`.
  Result<void, IoError> stack(StoreReader reader);
  // Sends the last block and finishes the file; the first error met.
  Result<void, IoError> close() &&;

  // The bytes of documents not yet handed on.
  size_t current_block_len() const { return current_block_.size(); }
  // Memory held for the current block: its allocated bytes plus 4 per
  // allocated entry of its document start offsets.
  size_t mem_usage() const { return current_block_.capacity() + doc_pos_.capacity() * sizeof(uint32_t); }

 private:
  // Bytes reserved for each value besides its text (field id, type code,
  // length, a number).
  static constexpr size_t kValueSlack = 32;
  // A block's buffer larger than this many times the block size is freed
  // once the block is handed on.
  static constexpr size_t kKeptBlockFactor = 4;

  StoreWriter() = default;
  Result<void, IoError> after_document();

  std::vector<uint8_t> current_block_;
  std::vector<uint32_t> doc_pos_;
  uint32_t num_docs_in_block_ = 0;
  size_t block_size_ = 0;
  // Exactly one of the two stages.
  std::optional<BlockCompressor> inline_;
  std::optional<CompressorThread> thread_;
};

}  // namespace quillon
