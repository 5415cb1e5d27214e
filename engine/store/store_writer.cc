/*
 * Collects serialised documents into one growing block and hands each full block, with its start
 * offsets and count appended, either straight to the compressor or through a bounded channel to a
 * worker thread. Appending, stacking and closing share that one hand-on step, so blocks reach the
 * output in document order. The factory sets up one of the two stages, and later calls test the
 * inline one to choose. An error met by the worker is left in state shared with its owner, who
 * reads it after joining the thread.
 */
#include "engine/store/store_writer.h"

#include <algorithm>

#include "engine/document/stored_doc.h"

namespace quillon {

// ---- CompressorThread ------------------------------------------------------------

Result<CompressorThread, IoError> CompressorThread::start(BlockCompressor compressor) {
  auto [tx, rx] = bounded_channel<CompressorMessage>(kCompressorChannelCapacity);
  CompressorThread t;
  t.shared_ = std::make_shared<Shared>();
  // The worker holds its own reference to the shared state, so the flag and the error stay at the
  // same address when the CompressorThread object is moved.
  auto body = [compressor = std::move(compressor), rx = std::move(rx), shared = t.shared_]() mutable {
    auto r = store_compressor::compressor_thread_loop(std::move(compressor), std::move(rx), shared->abandoned);
    // Needs no lock: the owner reads the error only after join(), which orders this write before
    // that read.
    if (!r.ok()) shared->error = std::move(r).error();
  };
  // If the spawn fails, t is destroyed with an empty handle_, so its destructor returns at once
  // instead of joining.
  QUILLON_TRY_ASSIGN(JoinHandle handle, spawn_thread(kCompressorThreadName, std::move(body)));
  t.sender_ = std::move(tx);
  t.handle_ = std::move(handle);
  return t;
}

CompressorThread::~CompressorThread() {
  // Moving from an optional leaves it engaged with a moved-from handle, so the handle itself is
  // asked too.
  if (!handle_ || !handle_->joinable()) return;
  // Never finished: drop what is queued and leave the file unfinished, but do
  // not leave a thread writing behind its owner's back.
  shared_->abandoned.store(true, std::memory_order_release);
  // The channel must close before the join, or a worker waiting for its next message would never
  // end.
  sender_.reset();
  handle_->join();
}

Result<void, IoError> CompressorThread::join_thread() {
  if (!handle_ || !handle_->joinable()) return IoError(IoErrorKind::kOther, "Thread already joined.");
  const bool clean = handle_->join();
  // Cleared before the outcome is examined, so a second call reports "Thread already joined."
  // whatever the first one returned.
  handle_.reset();
  if (!clean) return IoError(IoErrorKind::kOther, "Compressing thread panicked.");
  if (shared_->error) return *shared_->error;
  return {};
}

Result<void, IoError> CompressorThread::send(CompressorMessage message) {
  if (sender_.send(std::move(message))) return {};
  // The worker's own error or its panic returns from here; the line below is reached only when its
  // loop ended without either.
  QUILLON_TRY(join_thread());
  return IoError(IoErrorKind::kOther, "Unidentified error.");
}

Result<void, IoError> CompressorThread::finish() {
  sender_.reset();
  return join_thread();
}

// ---- StoreWriter ------------------------------------------------------------------

Result<StoreWriter, IoError> StoreWriter::create(WritePtr output, Compressor compressor, size_t block_size,
                                                 bool dedicated_thread) {
  StoreWriter w;
  w.block_size_ = block_size;
  BlockCompressor block_compressor(std::move(output), compressor);
  if (dedicated_thread) {
    QUILLON_TRY_ASSIGN(CompressorThread t, CompressorThread::start(std::move(block_compressor)));
    w.thread_.emplace(std::move(t));
  } else {
    w.inline_.emplace(std::move(block_compressor));
  }
  return w;
}

Result<void> StoreWriter::append_document(const Schema& schema, const CompactDoc& doc, uint64_t max_text_bytes) {
  const size_t start = current_block_.size();
  // Room for the document's texts, the other values and the block's trailer
  // made at once: growing by doubling would briefly hold a large text three
  // times over.
  const size_t needed = start + StoredDocSerializer::stored_text_bytes(schema, doc, max_text_bytes) +
                        kValueSlack * doc.field_values().size() + 4 * (doc_pos_.size() + 2);
  // The 4-byte entries are the offsets already held, the new one and the count: with 3 documents
  // pending, 4 x (3 + 2) = 20 bytes. At least doubling keeps many small appends from reallocating
  // each time: at capacity 1000, a need of 1010 reserves 2000, but a need of 5000 reserves just
  // 5000.
  if (needed > current_block_.capacity()) current_block_.reserve(std::max(needed, 2 * current_block_.capacity()));
  auto r = StoredDocSerializer::serialize_doc(schema, doc, current_block_, max_text_bytes);
  if (!r.ok()) {
    // A half-written document must not reach the block.
    current_block_.resize(start);
    // The offsets and the count are still untouched here, so cutting the bytes back restores the
    // block completely.
    return r;
  }
  doc_pos_.push_back(static_cast<uint32_t>(start));
  ++num_docs_in_block_;
  auto flushed = after_document();
  // The document is already in the block when this fails and stays there, so appending it again
  // would store it twice.
  if (!flushed.ok()) return QuillonError::from_io_error(std::move(flushed).error());
  return {};
}

Result<void, IoError> StoreWriter::append_doc_bytes(std::span<const uint8_t> doc_bytes) {
  doc_pos_.push_back(static_cast<uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), doc_bytes.begin(), doc_bytes.end());
  ++num_docs_in_block_;
  return after_document();
}

Result<void, IoError> StoreWriter::after_document() {
  // The limit must be exceeded, not just reached: with a block size of 200, 10 documents totalling
  // 120 bytes count as exactly 200 and stay, and one more byte sends them.
  if (current_block_.size() + 8 * static_cast<size_t>(num_docs_in_block_) > block_size_) {
    return send_current_block_to_compressor();
  }
  return {};
}

Result<void, IoError> StoreWriter::send_current_block_to_compressor() {
  if (current_block_.empty()) return {};
  const size_t docs_len = current_block_.size();
  // Offsets are written little-endian whatever the host's byte order: 300 becomes 0x2C, 0x01, 0,
  // 0.
  for (const uint32_t pos : doc_pos_) {
    for (int i = 0; i < 4; ++i) current_block_.push_back(static_cast<uint8_t>(pos >> (8 * i)));
  }
  for (int i = 0; i < 4; ++i) current_block_.push_back(static_cast<uint8_t>(doc_pos_.size() >> (8 * i)));

  Result<void, IoError> r;
  if (inline_) {
    r = inline_->compress_block_and_write(current_block_, num_docs_in_block_);
  } else {
    // The worker reads the block while this one is being refilled, so it gets a copy of its own.
    r = thread_->send(CompressorBlock{std::vector<uint8_t>(current_block_.begin(), current_block_.end()),
                                      num_docs_in_block_});
  }
  if (!r.ok()) {
    // Keep the documents as they were, so the block can be handed on again.
    current_block_.resize(docs_len);
    return r;
  }
  // A block grown far past the usual size by one large document does not
  // keep its memory for the rest of the segment.
  if (current_block_.capacity() > kKeptBlockFactor * block_size_) {
    // clear() would keep the capacity; swapping with an empty vector releases it. For 16384-byte
    // blocks this starts above 65536 bytes.
    std::vector<uint8_t>().swap(current_block_);
  } else {
    current_block_.clear();
  }
  doc_pos_.clear();
  num_docs_in_block_ = 0;
  return {};
}

Result<void, IoError> StoreWriter::stack(StoreReader reader) {
  // Pending documents come before the stacked ones in doc-id order, so their block has to go
  // first, even when it is far from full.
  QUILLON_TRY(send_current_block_to_compressor());
  if (inline_) return inline_->stack(reader);
  // Success only means the reader was queued; an error while its blocks are copied surfaces at a
  // later send or at close.
  return thread_->send(std::move(reader));
}

Result<void, IoError> StoreWriter::close() && {
  QUILLON_TRY(send_current_block_to_compressor());
  if (inline_) {
    BlockCompressor compressor = std::move(*inline_);
    inline_.reset();
    return std::move(compressor).close();
  }
  // The last block may still be queued here; the worker's final result is known once it has been
  // joined.
  return thread_->finish();
}

}  // namespace quillon
