#include "engine/indexer/index_writer.h"

#include <algorithm>
#include <utility>

#include "engine/common/heap_trim.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/apply_deletes.h"
#include "engine/indexer/segment_writer.h"
#include "engine/query/scoring.h"
#include "engine/query/term_query.h"

namespace quillon {

namespace {

constexpr const char* kLockMessage =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";
constexpr const char* kWriterKilled =
    "An index writer was killed. A worker thread encountered an error (io::Error most likely) or panicked.";
constexpr const char* kStatusKilled =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";
constexpr const char* kThreadPrefix = "thrd-quillon-index";
// The margin below a thread's budget at which its segment is written.
constexpr uint64_t kMarginBytes = 1'000'000;

// The next batch holding at least one operation; none once the channel has
// ended. `received` counts every batch taken, empty ones too.
std::optional<AddBatch> next_batch(AddBatchReceiver& receiver, uint64_t& received) {
  while (std::optional<AddBatch> batch = receiver.recv()) {
    ++received;
    if (!batch->empty()) return batch;
  }
  return std::nullopt;
}

struct WorkerContext {
  AddBatchReceiver receiver;
  Index index;
  DeleteCursor cursor;
  SegmentUpdater updater;
  uint64_t budget;
  uint64_t max_stored_text_bytes;
  // Reproducible mode: the thread's place among the writer's threads and
  // their number; its k-th batch of a run is the run's batch
  // thread + k * num_threads.
  bool reproducible = false;
  size_t thread = 0;
  size_t num_threads = 1;
};

// On leaving scope, gives the heap's free memory back to the system. Declared
// before a segment writer, it returns the segment's memory once the writer is
// gone: every indexing thread allocates from a heap of its own, so the next
// segment, likely on another thread, would not reuse it, and a few large
// documents would leave the process several segments' worth larger.
struct ReturnFreedMemory {
  ReturnFreedMemory() = default;
  ReturnFreedMemory(const ReturnFreedMemory&) = delete;
  ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
  ~ReturnFreedMemory() { trim_heap(); }
};

// Whether `batch` should start the next segment rather than join the one
// `writer` holds: its documents' bytes, counted before they are indexed,
// would take the segment to its threshold. A document's postings take memory
// of the order of its text, so a large document joining a nearly full
// segment would otherwise carry it far past the budget before the check
// after the batch could cut it.
bool starts_new_segment(const SegmentWriter& writer, const AddBatch& batch, uint64_t threshold) {
  if (writer.max_doc() == 0) return false;
  uint64_t bytes = 0;
  for (const AddOperation& operation : batch) bytes += operation.document.node_data().size();
  return writer.mem_usage() + bytes >= threshold;
}

// One indexing thread: segment after segment until the channel ends.
Result<void> run_indexing_worker(WorkerContext& context) {
  const uint64_t threshold = context.budget > kMarginBytes ? context.budget - kMarginBytes : 0;
  uint64_t received = 0;  // batches taken from the channel
  const auto batch_number = [&context](uint64_t index) { return context.thread + index * context.num_threads; };
  std::optional<AddBatch> pending;  // taken already; it starts the next segment
  uint64_t pending_index = 0;
  while (true) {
    std::optional<AddBatch> batch;
    uint64_t first_index = 0;
    if (pending) {
      batch = std::exchange(pending, std::nullopt);
      first_index = pending_index;
    } else {
      batch = next_batch(context.receiver, received);
      first_index = received - 1;
    }
    if (!batch) return {};
    // Deletes older than the segment's first document never concern it.
    context.cursor.skip_to(batch->front().opstamp);
    Segment segment(context.index, context.index.new_segment_meta(SegmentId::generate_random(), 0));
    DeleteCursor segment_cursor = context.cursor;
    // The senders of the documents that fill the segment hear once it is
    // written and its memory freed (declared before the writer, so destroyed
    // after it): their postings take memory until then. The others hear as
    // soon as their documents are indexed, since an open segment may wait
    // for more documents for as long as the writer lives.
    std::vector<DoneNotice> notices;
    const ReturnFreedMemory return_freed_memory;
    QUILLON_TRY_ASSIGN(SegmentWriter writer,
                       SegmentWriter::for_segment(context.budget, segment, context.max_stored_text_bytes));
    while (batch) {
      for (AddOperation& operation : *batch) {
        // The writer is going away and the segment with it: what is still
        // queued is let go unindexed, so that dropping a writer in the
        // middle of a large build does not index the queue first.
        if (context.updater.is_killed()) {
          notices.push_back(std::move(operation.done));
          continue;
        }
        const Result<void> added = writer.add_document(operation);
        notices.push_back(std::move(operation.done));
        if (added.ok()) continue;
        // A document its own checks refuse is left out and the segment goes
        // on; any other failure (the store's writes) ends the thread.
        if (writer.failed()) return added.error();
        context.updater.report_background_error(added.error());
      }
      batch.reset();
      if (writer.mem_usage() >= threshold) break;
      notices.clear();
      batch = next_batch(context.receiver, received);
      if (batch && starts_new_segment(writer, *batch, threshold)) {
        pending = std::exchange(batch, std::nullopt);
        pending_index = received - 1;
        break;
      }
    }
    // Where the cut stands among the run's batches: every test above looks
    // at this thread's own batches only, so the cuts fall at the same
    // documents whatever the other threads do.
    const SegmentOrder order{context.thread, batch_number(first_index),
                             batch_number(pending ? pending_index : received)};
    // The writer is going away: what was not committed is dropped.
    if (context.updater.is_killed()) continue;
    const uint32_t max_doc = writer.max_doc();
    // Every document of the segment was refused.
    if (max_doc == 0) {
      if (context.reproducible) QUILLON_TRY(context.updater.schedule_add_ordered_segment(std::nullopt, order).wait());
      continue;
    }
    QUILLON_TRY_ASSIGN(const std::vector<Opstamp> doc_opstamps, std::move(writer).finalize());
    segment = segment.with_max_doc(max_doc);
    QUILLON_TRY_ASSIGN(std::optional<BitSet> alive,
                       index_writer::apply_deletes(segment, segment_cursor, doc_opstamps));
    SegmentEntry entry{segment.meta(), std::move(alive), std::move(segment_cursor)};
    if (context.reproducible) {
      QUILLON_TRY(context.updater.schedule_add_ordered_segment(std::move(entry), order).wait());
    } else {
      QUILLON_TRY(context.updater.schedule_add_segment(std::move(entry)).wait());
    }
  }
}

// The operation channels of one run: one per thread in reproducible mode
// (together holding what the one shared channel holds), else one.
std::pair<std::vector<AddBatchSender>, std::vector<AddBatchReceiver>> make_channels(bool reproducible,
                                                                                    size_t num_threads) {
  const size_t count = reproducible ? num_threads : 1;
  const size_t capacity = std::max<size_t>(1, kOperationQueueCapacity / count);
  std::vector<AddBatchSender> senders;
  std::vector<AddBatchReceiver> receivers;
  for (size_t i = 0; i < count; ++i) {
    auto [sender, receiver] = bounded_channel<AddBatch>(capacity);
    senders.push_back(std::move(sender));
    receivers.push_back(std::move(receiver));
  }
  return {std::move(senders), std::move(receivers)};
}

}  // namespace

Result<std::unique_ptr<IndexWriter>> IndexWriter::create(const Index& index, size_t num_threads,
                                                         uint64_t overall_memory_budget, IndexWriterOptions options) {
  if (num_threads == 0) return QuillonError::invalid_argument("An index writer needs at least one indexing thread.");
  const uint64_t per_thread_budget = overall_memory_budget / num_threads;
  auto lock = index.directory().acquire_lock(INDEX_WRITER_LOCK);
  if (!lock.ok()) return QuillonError::lock_failure(std::move(lock).error(), kLockMessage);
  auto channels = make_channels(options.reproducible, num_threads);
  DeleteQueue delete_queue;
  QUILLON_TRY_ASSIGN(const IndexMeta meta, index.load_metas());
  Stamper stamper(meta.opstamp);
  QUILLON_TRY_ASSIGN(SegmentUpdater updater, SegmentUpdater::create(index, stamper, delete_queue.cursor()));
  if (options.reproducible) updater.set_reproducible(num_threads);
  // A writer that stopped without committing may have left segment or
  // delete files behind; the stamps it used will be given out again, so its
  // files must not survive. Neither may half-written metadata files.
  updater.collect_garbage();
  if (auto removed = index.directory().remove_temporary_files(); !removed.ok()) {
    updater.report_background_error(QuillonError::from_io_error(std::move(removed).error()));
  }
  std::unique_ptr<IndexWriter> writer(new IndexWriter(std::move(lock).value(), index, num_threads, per_thread_budget,
                                                      options, stamper, std::move(delete_queue), std::move(updater),
                                                      std::move(channels)));
  for (size_t i = 0; i < num_threads; ++i) QUILLON_TRY(writer->add_indexing_worker());
  return writer;
}

IndexWriter::IndexWriter(DirectoryLock lock, Index index, size_t num_threads, uint64_t per_thread_budget,
                         IndexWriterOptions options, Stamper stamper, DeleteQueue delete_queue,
                         SegmentUpdater updater,
                         std::pair<std::vector<AddBatchSender>, std::vector<AddBatchReceiver>> channels)
    : lock_(std::move(lock)),
      index_(std::move(index)),
      num_threads_(num_threads),
      per_thread_budget_(per_thread_budget),
      options_(options),
      stamper_(std::move(stamper)),
      delete_queue_(std::move(delete_queue)),
      updater_(std::move(updater)),
      senders_(std::move(channels.first)),
      status_(std::move(channels.second)) {}

IndexWriter::~IndexWriter() {
  updater_.kill();
  // The channels end once the threads have taken what is in them.
  senders_.clear();
  for (Worker& worker : workers_) worker.handle.join();
  workers_.clear();
  // No merge or updater task may write into the folder once the lock is
  // free for the next writer; what they wrote that meta.json does not list
  // goes now rather than when the next writer opens.
  updater_.shutdown();
  updater_.collect_garbage_after_shutdown();
}

Result<void> IndexWriter::add_indexing_worker() {
  const size_t thread = workers_.size();
  std::optional<AddBatchReceiver> receiver = status_.operation_receiver(options_.reproducible ? thread : 0);
  if (!receiver) return QuillonError::error_in_thread(kStatusKilled);
  auto context = std::make_shared<WorkerContext>(
      WorkerContext{std::move(*receiver), index_, delete_queue_.cursor(), updater_, per_thread_budget_,
                    options_.max_stored_text_bytes, options_.reproducible, thread, num_threads_});
  auto failure = std::make_shared<WorkerFailure>();
  auto guard = std::make_shared<WorkerStatusGuard>(status_.create_guard());
  auto handle = spawn_thread(kThreadPrefix + std::to_string(worker_counter_), [context, failure, guard] {
    Result<void> result = run_indexing_worker(*context);
    if (result.ok()) {
      guard->defuse();
    } else {
      // Recorded before the guard kills the status, so whoever sees the
      // status dead finds the reason here.
      failure->set(std::move(result).error());
    }
  });
  if (!handle.ok()) return QuillonError::from_io_error(std::move(handle).error());
  workers_.push_back(Worker{std::move(handle).value(), std::move(failure)});
  ++worker_counter_;
  return {};
}

Result<void> IndexWriter::check_usable() const {
  if (broken_) return *broken_;
  return {};
}

QuillonError IndexWriter::worker_failure() const {
  for (const Worker& worker : workers_) {
    if (std::optional<QuillonError> error = worker.failure->get()) return *error;
  }
  return QuillonError::error_in_thread(kWriterKilled);
}

Result<Opstamp> IndexWriter::add_document(CompactDoc document, std::function<void()> when_done) {
  DoneNotice done(std::move(when_done));
  QUILLON_TRY(check_usable());
  const Opstamp opstamp = stamper_.stamp();
  if (!status_.is_alive()) return worker_failure();
  AddBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(document), std::move(done)});
  // In turn to every thread in reproducible mode, so that which thread
  // indexes a document depends on its place alone.
  const size_t channel = senders_.size() == 1 ? 0 : next_batch_ % senders_.size();
  ++next_batch_;
  if (!senders_[channel].send(std::move(batch))) return worker_failure();
  return opstamp;
}

Result<Opstamp> IndexWriter::delete_term(const Term& term) {
  QUILLON_TRY(check_usable());
  // Checked now, so that a term no target can be compiled for is refused
  // here; the appliers compile the target again from the term.
  const TermQuery query(term, IndexRecordOption::kBasic);
  QUILLON_TRY(query.weight(ScoringMode::disabled(index_.schema())));
  const Opstamp opstamp = stamper_.stamp();
  delete_queue_.push(DeleteOperation{opstamp, term});
  return opstamp;
}

Result<Opstamp> IndexWriter::commit() {
  QUILLON_TRY(check_usable());
  Result<Opstamp> committed = [&]() -> Result<Opstamp> {
    auto channels = make_channels(options_.reproducible, num_threads_);
    senders_ = std::move(channels.first);
    status_ = IndexWriterStatus(std::move(channels.second));
    next_batch_ = 0;
    // Every thread is waited for, failed or not: none may go on indexing
    // into the folder (or reading what the writer frees) once the commit
    // has returned. A thread's own error says more than another's crash.
    std::vector<Worker> previous = std::exchange(workers_, {});
    std::optional<QuillonError> failed;
    bool crashed = false;
    for (Worker& worker : previous) {
      if (!worker.handle.join()) crashed = true;
      if (std::optional<QuillonError> error = worker.failure->get(); error && !failed) failed = std::move(error);
    }
    if (failed) return *failed;
    if (crashed) return QuillonError::error_in_thread("Any { .. }");
    for (size_t i = 0; i < previous.size(); ++i) QUILLON_TRY(add_indexing_worker());
    const Opstamp opstamp = stamper_.stamp();
    return updater_.schedule_commit(opstamp, std::nullopt).wait();
  }();
  // A writer whose commit failed is in no state to take more work.
  if (!committed.ok()) broken_ = committed.error();
  return committed;
}

void IndexWriter::set_background_error_handler(BackgroundErrorHandler handler) {
  updater_.set_background_error_handler(std::move(handler));
}

void IndexWriter::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  updater_.set_merge_policy(std::move(policy));
}

void IndexWriter::wait_merging_threads() { updater_.wait_merging_threads(); }

bool IndexWriter::wait_merging_threads(std::stop_token stop) { return updater_.wait_merging_threads(std::move(stop)); }

void IndexWriter::set_merge_written_hook_for_testing(std::function<void()> hook) {
  updater_.set_merge_written_hook_for_testing(std::move(hook));
}

void IndexWriter::set_merge_delay_for_testing(uint64_t events_per_thread) {
  updater_.set_merge_delay_for_testing(events_per_thread);
}

}  // namespace quillon
