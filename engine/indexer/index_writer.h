// IndexWriter: the single writer of one index.
//
//   auto writer = IndexWriter::create(index, 4, 64'000'000).value();
//   writer->delete_term(Term::from_text(path_field, path));
//   writer->add_document(std::move(doc));
//   writer->commit();
//   writer->wait_merging_threads();   // the merges the commit started
//   writer.reset();   // stops the threads, frees the lock
//
// It holds the index's writer lock (".quillon-writer.lock", never waited
// for) for its whole life, stamps every operation, hands documents to up to
// four indexing threads through a channel of at most 10,000 batches, queues
// deletes in its DeleteQueue, and commits through its SegmentUpdater. Each
// indexing thread fills one in-memory segment until its share of the memory
// budget (less 1,000,000 bytes) is used or the channel ends, writes it,
// applies the deletes queued meanwhile and hands it to the updater. A
// document's own bytes count against that share before it is indexed: one
// that would take a segment holding documents past it starts the next
// segment instead.
//
// Failures:
//   - a thread that fails or crashes kills the writer's status: documents
//     are refused with the thread's error and the next commit, which waits
//     for every thread, returns it;
//   - a failed commit leaves the writer unusable: every later call returns
//     the error that broke it;
//   - a document the segment writer's checks refuse (a value of the wrong
//     type) is skipped, reported to the background error handler, and
//     indexing goes on; any later failure of the segment writer (the
//     store's writes) ends the thread;
//   - background failures (merges, collection of unused files) go to the
//     background error handler.
// When a writer opens, files of the index that its meta.json does not use
// (left by a writer that stopped without committing) are removed first, so
// no stale delete file can collide with, or stand in for, a new one.
//
// Thread safety: every operation is called from the one thread that owns
// the writer; the writer's own threads are internal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/common/thread.h"
#include "engine/common/thread_annotations.h"
#include "engine/directory/directory.h"
#include "engine/document/compact_doc.h"
#include "engine/index/index.h"
#include "engine/index/opstamp.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/index_writer_status.h"
#include "engine/indexer/operation.h"
#include "engine/indexer/segment_updater.h"
#include "engine/indexer/stamper.h"
#include "engine/schema/term.h"

namespace quillon {

// Settings of a writer beyond its threads and memory.
struct IndexWriterOptions {
  // Stored texts longer than this many bytes are stored cut to it, at a
  // character boundary; they are indexed whole.
  uint64_t max_stored_text_bytes = UINT64_MAX;
  // The same documents, added in the same order, end in the same segments
  // however the threads run: documents are dealt to the threads in turn
  // (each thread has a channel of its own, of an equal share of the 10,000
  // batches), and the updater registers segments, places merges and takes
  // commits in the order of the documents (segment_updater.h). A commit
  // then also waits for the merges started before it. After a commit and
  // wait_merging_threads() every level of the merge policy holds fewer
  // than its min_num_segments segments, and the number of segments is a
  // function of the documents.
  bool reproducible = false;
};

class IndexWriter {
 public:
  // What the application gives its writers: min(processors, 4) threads and
  // 64,000,000 bytes in all.
  static constexpr size_t kMaxIndexingThreads = 4;
  static constexpr uint64_t kWriterMemoryBudget = 64'000'000;

  // Takes the writer lock (LockFailure when another writer holds it), reads
  // meta.json, removes unused files and starts `num_threads` indexing
  // threads with overall_memory_budget / num_threads bytes each.
  // InvalidArgument when `num_threads` is 0.
  static Result<std::unique_ptr<IndexWriter>> create(const Index& index, size_t num_threads,
                                                     uint64_t overall_memory_budget,
                                                     IndexWriterOptions options = {});

  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // Stops the indexing threads (they finish the document in hand, let go
  // of what is queued unindexed and discard their segments) and calls off
  // running merges (they stop at their next check and are discarded), waits
  // for those threads, releases the lock.
  // Nothing uncommitted reaches meta.json. To keep the merges a commit
  // started, call wait_merging_threads() first.
  ~IndexWriter();

  // Queues one document; its stamp. Blocks while 10,000 batches wait.
  // When an indexing thread failed: the error it ended with (the disk-full
  // error, say), or ErrorInThread when it crashed. `when_done`, if given,
  // runs once the writer no longer holds memory for the document: after an
  // indexing thread has indexed it (when it filled its segment, after that
  // segment has been written), or when it is dropped unindexed (refused
  // here, or the writer killed or released); on whichever thread lets it go.
  Result<Opstamp> add_document(CompactDoc document, std::function<void()> when_done = {});
  // Queues the deletion of every document holding `term` (added before this
  // call); its stamp. SchemaError when the term's field is not indexed.
  Result<Opstamp> delete_term(const Term& term);
  // Makes everything queued durable; the commit's stamp.
  Result<Opstamp> commit();

  void set_background_error_handler(BackgroundErrorHandler handler);
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  // Blocks until no merge is queued or running.
  void wait_merging_threads();
  // The same, but gives up once `stop` is requested: false then, and the
  // merges still running are called off when the writer is dropped.
  bool wait_merging_threads(std::stop_token stop);
  // See SegmentUpdater::set_merge_written_hook_for_testing.
  void set_merge_written_hook_for_testing(std::function<void()> hook);
  // See SegmentUpdater::set_merge_delay_for_testing.
  void set_merge_delay_for_testing(uint64_t events_per_thread);

  const Index& index() const { return index_; }
  // The stamp the next operation will get.
  Opstamp peek_opstamp() const { return stamper_.peek(); }

 private:
  // The error an indexing thread ended with; written by the thread, read by
  // the writer's owner.
  class WorkerFailure {
   public:
    void set(QuillonError error) {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
    }
    std::optional<QuillonError> get() const {
      std::lock_guard lock(mutex_);
      return error_;
    }

   private:
    mutable std::mutex mutex_;
    std::optional<QuillonError> error_ GUARDED_BY(mutex_);
  };

  struct Worker {
    JoinHandle handle;
    std::shared_ptr<WorkerFailure> failure;
  };

  IndexWriter(DirectoryLock lock, Index index, size_t num_threads, uint64_t per_thread_budget,
              IndexWriterOptions options, Stamper stamper, DeleteQueue delete_queue, SegmentUpdater updater,
              std::pair<std::vector<AddBatchSender>, std::vector<AddBatchReceiver>> channels);

  Result<void> add_indexing_worker();
  // Why the writer's status is dead: the first error a thread ended with,
  // else ErrorInThread "An index writer was killed. ...".
  QuillonError worker_failure() const;
  // The error that makes the writer unusable, if any.
  Result<void> check_usable() const;

  DirectoryLock lock_;
  Index index_;
  size_t num_threads_;
  uint64_t per_thread_budget_;
  IndexWriterOptions options_;
  Stamper stamper_;
  DeleteQueue delete_queue_;
  SegmentUpdater updater_;
  // One channel, or one per thread in reproducible mode.
  std::vector<AddBatchSender> senders_;
  // Batches sent since the last commit.
  uint64_t next_batch_ = 0;
  IndexWriterStatus status_;
  std::vector<Worker> workers_;
  uint64_t worker_counter_ = 0;
  std::optional<QuillonError> broken_;
};

}  // namespace quillon
