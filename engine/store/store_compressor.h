// BlockCompressor: compresses and writes the blocks of one ".store" file,
// records one checkpoint per block and, at the end, writes the skip index and
// the store footer.
//
// It runs on the writer's thread, or on "docstore-compressor-thread", which
// takes CompressorMessages from a bounded channel in the order sent:
// compressor_thread_loop compresses each Block, appends each Stack, and runs
// close() once the channel is closed. After any error it drops its receiving
// end and ends with that error, so the writer's next send fails and the
// writer learns the error by joining the thread.
//
// Thread safety: a BlockCompressor belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/io_error.h"
#include "engine/common/result.h"
#include "engine/directory/write_ptr.h"
#include "engine/index/index_meta.h"
#include "engine/store/skip_index.h"
#include "engine/store/store_reader.h"

namespace quillon {

struct CompressorBlock {
  // Documents, start offsets and count, as one stored block.
  std::vector<uint8_t> bytes;
  uint32_t num_docs = 0;
};

// A Block to compress, or a StoreReader whose blocks are appended unchanged.
using CompressorMessage = std::variant<CompressorBlock, StoreReader>;

class BlockCompressor {
 public:
  BlockCompressor(WritePtr output, Compressor compressor);

  // Compresses one block of `num_docs` (>= 1, else panics with "assertion
  // failed: num_docs_in_block > 0") documents, writes it and records its
  // checkpoint.
  Result<void, IoError> compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs);
  // Appends the other store's block region unchanged, its checkpoints shifted
  // by the docs and bytes written so far. A damaged skip index in the other
  // store is an invalid-data error.
  Result<void, IoError> stack(const StoreReader& reader);
  // Writes the skip index and the footer (version 2, D, compressor id, 15
  // zero bytes), flushes and terminates the output.
  Result<void, IoError> close() &&;

  // The doc id the next block starts with.
  uint32_t next_doc() const { return first_doc_in_block_; }

 private:
  // The largest compression buffer kept from one block to the next.
  static constexpr size_t kKeptBufferBytes = size_t{1} << 20;

  Result<void, IoError> write(std::span<const uint8_t> bytes);

  WritePtr output_;
  uint64_t written_ = 0;
  std::vector<uint8_t> compressed_;
  Compressor compressor_;
  uint32_t first_doc_in_block_ = 0;
  SkipIndexBuilder skip_index_builder_;
};

namespace store_compressor {

// The body of "docstore-compressor-thread". `abandoned` set by a writer that
// is destroyed without being closed: the remaining messages are dropped and
// the file is left unfinished (no footer), as after any failure.
Result<void, IoError> compressor_thread_loop(BlockCompressor compressor, Receiver<CompressorMessage> receiver,
                                             const std::atomic<bool>& abandoned);

}  // namespace store_compressor

}  // namespace quillon
