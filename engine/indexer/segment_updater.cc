#include "engine/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "engine/common/heap_trim.h"
#include "engine/common/panic.h"
#include "engine/common/thread_annotations.h"
#include "engine/common/thread_pool.h"
#include "engine/index/segment_id.h"
#include "engine/indexer/apply_deletes.h"
#include "engine/indexer/merger.h"
#include "engine/indexer/segment_manager.h"
#include "engine/indexer/segment_serializer.h"

namespace quillon {

namespace {

constexpr const char* kUpdaterKilled = IndexMerger::kCancelled;
constexpr const char* kFutureFailed = "A segment_updater future did not succeed. This should never happen.";
constexpr size_t kNumMergeThreads = 4;
// Reproducible mode: a merge started by a segment's arrival takes its place
// this many arrivals per indexing thread later (or at the next commit),
// waiting there if it has not ended. Later places let more merges run beside
// each other and hold the arrivals up less often, but show the merged
// segments to the policy later, which leaves more merging for the commit:
// in builds of 300 segments on 4 threads, 2 did best of 2 and 8.
constexpr uint64_t kMergeDelayEventsPerThread = 2;

// The text of whatever escaped a task.
template <class F>
auto run_catching(F&& body, const std::string& what) -> decltype(body()) {
  try {
    return body();
  } catch (const Panic& panic) {
    return QuillonError::system_error(what + panic.message());
  } catch (const std::exception& e) {
    return QuillonError::system_error(what + e.what());
  } catch (...) {
    return QuillonError::system_error(what + "UNKNOWN");
  }
}

}  // namespace

struct SegmentUpdater::Inner {
  Inner(Index idx, Stamper st, const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor)
      : index(std::move(idx)), manager(metas, cursor), stamper(std::move(st)) {}
  ~Inner() { shutdown(); }

  Index index;
  SegmentManager manager;
  Stamper stamper;
  MergeOperationInventory merge_operations;
  std::atomic<bool> killed{false};

  mutable std::shared_mutex meta_mutex;
  std::shared_ptr<const IndexMeta> active_meta GUARDED_BY(meta_mutex);
  mutable std::shared_mutex policy_mutex;
  std::shared_ptr<const MergePolicy> policy GUARDED_BY(policy_mutex);
  mutable std::mutex handler_mutex;
  BackgroundErrorHandler handler GUARDED_BY(handler_mutex);

  // Submissions to the pools and their shutdown take this mutex, so nothing
  // is submitted to a pool being joined.
  mutable std::mutex pools_mutex;
  std::unique_ptr<ThreadPool> updater_pool GUARDED_BY(pools_mutex);
  std::unique_ptr<ThreadPool> merge_pool GUARDED_BY(pools_mutex);

  mutable std::mutex merges_mutex;
  std::condition_variable merges_cv;
  size_t merges_in_progress GUARDED_BY(merges_mutex) = 0;

  mutable std::mutex hook_mutex;
  std::function<void()> merge_written GUARDED_BY(hook_mutex);

  // Reproducible mode. Set before any task; the rest is touched by tasks
  // only, on the updater thread, so it needs no lock.
  std::atomic<bool> reproducible{false};
  // Events from a merge's start to its place (merge_delay_events).
  uint64_t merge_delay = 0;
  // Per thread, the number of the first document of its next segment.
  std::vector<uint64_t> next_doc;
  // Segments handed over that a thread still filling an earlier one holds
  // up, by their first document.
  std::map<uint64_t, SegmentEntry> waiting;
  // Arrivals of segments and commits, in order.
  struct Event {
    std::function<void()> run;
    bool commit = false;
  };
  std::deque<Event> events;
  uint64_t events_run = 0;
  // Merges started by the arrival of a segment, in the order they started,
  // each replacing its inputs at its place: before event `due`, or before a
  // commit, whichever comes first, however early it ended.
  struct PlacedMerge {
    MergeOperation operation;
    uint64_t due = 0;
    bool ended = false;
    bool failed = false;
    std::optional<SegmentEntry> merged;
  };
  std::deque<PlacedMerge> placed;
  // After a commit: merges run in rounds, the next consideration when all
  // of a round have ended; events wait meanwhile.
  bool rounds = false;
  size_t round_merges = 0;
  bool round_failed = false;

  std::function<void()> merge_written_hook() const {
    std::lock_guard lock(hook_mutex);
    return merge_written;
  }

  void shutdown() {
    killed.store(true, std::memory_order_release);
    // Merges first: a running merge may still wait for its end-of-merge
    // task, which the updater thread answers (refusing it, now).
    std::unique_ptr<ThreadPool> merges;
    {
      std::lock_guard lock(pools_mutex);
      merges = std::move(merge_pool);
    }
    merges.reset();
    std::unique_ptr<ThreadPool> updater;
    {
      std::lock_guard lock(pools_mutex);
      updater = std::move(updater_pool);
    }
    updater.reset();
  }

  void report(const QuillonError& error) {
    BackgroundErrorHandler h;
    {
      std::lock_guard lock(handler_mutex);
      h = handler;
    }
    if (h) h(error);
  }

  std::shared_ptr<const IndexMeta> load_meta() const {
    std::shared_lock lock(meta_mutex);
    return active_meta;
  }
};

namespace {

using Inner = SegmentUpdater::Inner;

// Queues `task` on the updater thread; its result (or the text of a fault
// inside it) arrives in the FutureResult.
template <class T>
FutureResult<T> schedule_task(const std::shared_ptr<Inner>& inner, std::function<Result<T>()> task) {
  if (inner->killed.load(std::memory_order_acquire)) return FutureResult<T>(QuillonError::system_error(kUpdaterKilled));
  auto [future, promise] = FutureResult<T>::create(kFutureFailed);
  auto shared_promise = std::make_shared<FuturePromise<T>>(std::move(promise));
  std::lock_guard lock(inner->pools_mutex);
  if (!inner->updater_pool) return FutureResult<T>(QuillonError::system_error(kUpdaterKilled));
  inner->updater_pool->submit([task = std::move(task), shared_promise]() {
    shared_promise->send(run_catching(task, "Segment updater task panicked: "));
  });
  return std::move(future);
}

// The files of every segment meta alive in the process, and meta.json.
std::set<std::filesystem::path> living_files(const Index& index) {
  std::set<std::filesystem::path> files = {"meta.json"};
  for (const SegmentMeta& meta : index.inventory().all()) {
    const std::set<std::filesystem::path> segment_files = meta.list_files();
    files.insert(segment_files.begin(), segment_files.end());
  }
  return files;
}

void garbage_collect_files(Inner& inner) {
  Index index = inner.index;
  auto collected = index.directory_mut().garbage_collect([&index] { return living_files(index); });
  if (!collected.ok()) inner.report(collected.error());
}

// Writes meta.json listing `metas` (largest first) and makes it the active
// meta. Nothing is written once the updater is stopped.
Result<void> write_metas(Inner& inner, std::vector<SegmentMeta> metas, Opstamp opstamp,
                         std::optional<std::string> payload) {
  if (inner.killed.load(std::memory_order_acquire)) return {};
  std::stable_sort(metas.begin(), metas.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<IndexMeta>();
  meta->index_settings = inner.index.settings();
  meta->segments = std::move(metas);
  meta->schema = inner.index.schema();
  meta->opstamp = opstamp;
  meta->payload = std::move(payload);
  Index index = inner.index;
  QUILLON_TRY(save_metas(*meta, index.directory_mut()));
  std::unique_lock lock(inner.meta_mutex);
  inner.active_meta = std::move(meta);
  return {};
}

void consider_merge_options(const std::shared_ptr<Inner>& inner);

Result<void> replace_merged_inputs(const std::shared_ptr<Inner>& inner, const MergeOperation& operation,
                                   std::optional<SegmentEntry> merged);

// Reproducible mode: a merge that reached its place takes it.
void place_merge(const std::shared_ptr<Inner>& inner, Inner::PlacedMerge merge) {
  if (merge.failed) return;
  Result<void> replaced = replace_merged_inputs(inner, merge.operation, std::move(merge.merged));
  if (!replaced.ok()) {
    const std::string* text = replaced.error().text();
    if (text == nullptr || *text != kMergedSegmentsNotFound) inner->report(replaced.error());
    return;
  }
  merge.operation.reset();
  garbage_collect_files(*inner);
}

// Reproducible mode: runs the events that wait, one after the other, each
// after the merges whose place comes before it. Stops while a merge due
// there still runs (its end calls this again) and while rounds run.
void run_events(const std::shared_ptr<Inner>& inner) {
  while (!inner->rounds && !inner->events.empty() && !inner->killed.load(std::memory_order_acquire)) {
    const bool commit = inner->events.front().commit;
    while (!inner->placed.empty() && (commit || inner->placed.front().due <= inner->events_run)) {
      if (!inner->placed.front().ended) return;
      Inner::PlacedMerge merge = std::move(inner->placed.front());
      inner->placed.pop_front();
      place_merge(inner, std::move(merge));
    }
    Inner::Event event = std::move(inner->events.front());
    inner->events.pop_front();
    ++inner->events_run;
    event.run();
  }
}

// Reproducible mode: the segments that no thread can still precede arrive,
// in the order of their first documents.
void release_segments(const std::shared_ptr<Inner>& inner) {
  const uint64_t frontier = *std::min_element(inner->next_doc.begin(), inner->next_doc.end());
  while (!inner->waiting.empty() && inner->waiting.begin()->first < frontier) {
    auto entry = std::make_shared<SegmentEntry>(std::move(inner->waiting.begin()->second));
    inner->waiting.erase(inner->waiting.begin());
    inner->events.push_back(Inner::Event{[inner, entry] {
                                           inner->manager.add_segment(std::move(*entry));
                                           consider_merge_options(inner);
                                         },
                                         false});
  }
}

// Reproducible mode, after a commit: one merge of the round has ended. The
// last one to end starts the next consideration, unless a merge failed (the
// next event tries again); when it starts none, the events go on.
void end_round_merge(const std::shared_ptr<Inner>& inner, bool failed) {
  inner->round_failed = inner->round_failed || failed;
  if (--inner->round_merges > 0) return;
  if (!std::exchange(inner->round_failed, false)) consider_merge_options(inner);
  if (inner->round_merges > 0) return;
  inner->rounds = false;
  run_events(inner);
}

// The merge itself, on a merge thread: the inputs' deletes caught up to
// `target_opstamp`, then one new segment written from their live documents.
// None when the inputs hold no live document.
// A merge called off by `cancel` (the writer is going away) stops at its
// next check with IndexMerger::kCancelled.
Result<std::optional<SegmentEntry>> merge(const Index& index, std::vector<SegmentEntry> entries,
                                          Opstamp target_opstamp, const std::atomic<bool>& cancel) {
  uint64_t live = 0;
  for (const SegmentEntry& entry : entries) live += entry.meta.num_docs();
  if (entries.empty() || live == 0) return std::optional<SegmentEntry>();

  const SegmentId merged_id = SegmentId::generate_random();
  const SegmentMeta first_meta = index.new_segment_meta(merged_id, 0);
  for (SegmentEntry& entry : entries) QUILLON_TRY(index_writer::advance_deletes(index, entry, target_opstamp));
  DeleteCursor cursor = entries.front().delete_cursor;

  std::vector<Segment> segments;
  segments.reserve(entries.size());
  for (const SegmentEntry& entry : entries) segments.emplace_back(index, entry.meta);
  QUILLON_TRY_ASSIGN(IndexMerger merger, IndexMerger::open(index.schema(), segments));
  merger.set_cancel_flag(&cancel);
  QUILLON_TRY_ASSIGN(SegmentSerializer serializer, SegmentSerializer::for_segment(Segment(index, first_meta)));
  QUILLON_TRY_ASSIGN(const uint32_t num_docs, std::move(merger).write(std::move(serializer)));
  // An input cut short while it was read gave zeros for its lost bytes,
  // which may have decoded as data: the merged segment must not take its
  // place (the damaged input keeps the index known to be damaged).
  for (const std::filesystem::path& damaged : index.directory().damaged_files()) {
    for (const SegmentEntry& entry : entries) {
      if (entry.meta.list_files().contains(damaged)) return DataCorruption(damaged, std::string(kCutShortComment));
    }
  }
  return std::optional<SegmentEntry>(SegmentEntry{index.new_segment_meta(merged_id, num_docs), std::nullopt, cursor});
}

// The merged segment in place of its inputs, meta.json written when they
// were committed.
Result<void> replace_merged_inputs(const std::shared_ptr<Inner>& inner, const MergeOperation& operation,
                                   std::optional<SegmentEntry> merged) {
  if (merged) {
    // Deletes committed while the merge ran reach the merged segment now;
    // later ones wait for the next commit.
    const Opstamp committed = inner->load_meta()->opstamp;
    const std::optional<Opstamp> next = merged->delete_cursor.get_opstamp();
    if (next && *next < committed) {
      QUILLON_TRY(index_writer::advance_deletes(inner->index, *merged, committed));
    }
  }
  std::shared_ptr<const IndexMeta> previous = inner->load_meta();
  QUILLON_TRY_ASSIGN(const SegmentsStatus status, inner->manager.end_merge(operation->segment_ids, std::move(merged)));
  if (status == SegmentsStatus::kCommitted) {
    inner->manager.remove_empty_segments();
    QUILLON_TRY(write_metas(*inner, inner->manager.committed_segment_metas(), previous->opstamp, previous->payload));
  }
  return {};
}

// The end of a merge, on the updater thread: the merged segment (none when
// the inputs held no live document), or nothing when the merge failed.
Result<void> end_merge_task(const std::shared_ptr<Inner>& inner, const MergeOperation& operation, bool in_round,
                            std::optional<std::optional<SegmentEntry>> merged) {
  if (!inner->reproducible.load(std::memory_order_relaxed)) {
    // A failed merge was reported by its job; its inputs stay.
    if (!merged) return {};
    QUILLON_TRY(replace_merged_inputs(inner, operation, std::move(*merged)));
    consider_merge_options(inner);
    garbage_collect_files(*inner);
    return {};
  }
  if (in_round) {
    Result<void> replaced = merged ? replace_merged_inputs(inner, operation, std::move(*merged)) : Result<void>{};
    end_round_merge(inner, !merged || !replaced.ok());
    if (merged && replaced.ok()) garbage_collect_files(*inner);
    return replaced;
  }
  for (Inner::PlacedMerge& placed : inner->placed) {
    if (placed.operation != operation) continue;
    placed.ended = true;
    placed.failed = !merged;
    if (merged) placed.merged = std::move(*merged);
  }
  run_events(inner);
  return {};
}

void finish_merge_job(Inner& inner) {
  {
    std::lock_guard lock(inner.merges_mutex);
    --inner.merges_in_progress;
  }
  inner.merges_cv.notify_all();
}

// The merge job on a merge thread.
void run_merge(const std::shared_ptr<Inner>& inner, std::vector<SegmentEntry> entries, MergeOperation operation,
               bool in_round) {
  // Set once the merge has written its segment (or found nothing to write).
  std::optional<std::optional<SegmentEntry>> merged;
  Result<void> outcome = run_catching(
      [&]() -> Result<void> {
        // Queued merges do not start once the updater is stopping.
        if (inner->killed.load(std::memory_order_acquire)) return QuillonError::system_error(kUpdaterKilled);
        QUILLON_TRY_ASSIGN(std::optional<SegmentEntry> written,
                           merge(inner->index, std::move(entries), operation->target_opstamp, inner->killed));
        if (std::function<void()> hook = inner->merge_written_hook()) hook();
        merged = std::move(written);
        return {};
      },
      "Merge thread panicked: ");
  // The end runs whatever the outcome: a reproducible writer's merges take
  // their place failed or not. Refused only once the updater stopped.
  Result<void> ended = run_catching(
      [&] {
        return schedule_task<void>(inner, [inner, operation, in_round, merged = std::move(merged)]() mutable {
                 return end_merge_task(inner, operation, in_round, std::move(merged));
               }).wait();
      },
      "Merge thread panicked: ");
  if (outcome.ok()) outcome = std::move(ended);
  operation.reset();
  if (!outcome.ok()) {
    // Two outcomes are part of normal life, not failures: the writer went
    // away, or the inputs left the registry while the merge ran.
    const std::string* text = outcome.error().text();
    const bool expected = text != nullptr && (*text == kUpdaterKilled || *text == kMergedSegmentsNotFound);
    if (!expected) inner->report(outcome.error());
  }
  // The merge's buffers go back to the system: each merge thread allocates
  // from a heap of its own, which would otherwise keep the largest merge's
  // worth for the writer's whole life.
  trim_heap();
  finish_merge_job(*inner);
}

void start_merge(const std::shared_ptr<Inner>& inner, MergeOperation operation) {
  if (operation->segment_ids.empty()) panic("Segment_ids cannot be empty.");
  auto entries = inner->manager.start_merge(operation->segment_ids);
  // Segments that are not all in one register are simply not merged.
  if (!entries.ok()) return;
  auto job_entries = std::make_shared<std::vector<SegmentEntry>>(std::move(entries).value());
  std::lock_guard lock(inner->pools_mutex);
  if (!inner->merge_pool) return;
  {
    std::lock_guard merges_lock(inner->merges_mutex);
    ++inner->merges_in_progress;
  }
  const bool in_round = inner->reproducible.load(std::memory_order_relaxed) && inner->rounds;
  if (in_round) {
    ++inner->round_merges;
  } else if (inner->reproducible.load(std::memory_order_relaxed)) {
    Inner::PlacedMerge placed;
    placed.operation = operation;
    placed.due = inner->events_run + inner->merge_delay;
    inner->placed.push_back(std::move(placed));
  }
  inner->merge_pool->submit([inner, job_entries, operation, in_round]() mutable {
    run_merge(inner, std::move(*job_entries), std::move(operation), in_round);
  });
}

void consider_merge_options(const std::shared_ptr<Inner>& inner) {
  if (inner->killed.load(std::memory_order_acquire)) return;
  const std::set<SegmentId> in_merge = inner->merge_operations.segment_in_merge();
  auto [committed, uncommitted] = inner->manager.get_mergeable_segments(in_merge);
  // A lone segment is offered only when it has deletes to drop.
  for (auto* list : {&committed, &uncommitted}) {
    if (list->size() == 1 && !list->front().has_deletes()) list->clear();
    // Not in the registers' order of random ids: segments of one size but
    // different live documents would fall into levels by chance.
    std::stable_sort(list->begin(), list->end(), [](const SegmentMeta& a, const SegmentMeta& b) {
      if (a.max_doc() != b.max_doc()) return a.max_doc() > b.max_doc();
      return a.num_docs() > b.num_docs();
    });
  }
  std::shared_ptr<const MergePolicy> policy;
  {
    std::shared_lock lock(inner->policy_mutex);
    policy = inner->policy;
  }
  const Opstamp current = inner->stamper.stamp();
  std::vector<MergeOperation> operations;
  for (MergeCandidate& candidate : policy->compute_merge_candidates(uncommitted)) {
    operations.push_back(inner->merge_operations.create(current, std::move(candidate)));
  }
  const Opstamp committed_opstamp = inner->load_meta()->opstamp;
  for (MergeCandidate& candidate : policy->compute_merge_candidates(committed)) {
    operations.push_back(inner->merge_operations.create(committed_opstamp, std::move(candidate)));
  }
  for (MergeOperation& operation : operations) start_merge(inner, std::move(operation));
}

Result<Opstamp> commit_task(const std::shared_ptr<Inner>& inner, Opstamp opstamp,
                            std::optional<std::string> payload) {
  std::vector<SegmentEntry> entries = inner->manager.segment_entries();
  for (SegmentEntry& entry : entries) QUILLON_TRY(index_writer::advance_deletes(inner->index, entry, opstamp));
  // Segments whose every document is deleted leave the index.
  std::erase_if(entries, [](const SegmentEntry& entry) { return entry.meta.num_docs() == 0; });
  std::vector<SegmentMeta> metas;
  metas.reserve(entries.size());
  for (const SegmentEntry& entry : entries) metas.push_back(entry.meta);
  // The segments count as committed only once meta.json says so.
  QUILLON_TRY(write_metas(*inner, std::move(metas), opstamp, std::move(payload)));
  inner->manager.commit(std::move(entries));
  garbage_collect_files(*inner);
  consider_merge_options(inner);
  return opstamp;
}

}  // namespace

Result<SegmentUpdater> SegmentUpdater::create(Index index, Stamper stamper, const DeleteCursor& cursor) {
  QUILLON_TRY_ASSIGN(IndexMeta meta, index.load_metas());
  auto inner = std::make_shared<Inner>(index, std::move(stamper), meta.segments, cursor);
  {
    std::unique_lock lock(inner->policy_mutex);
    inner->policy = std::make_shared<LogMergePolicy>();
  }
  {
    std::unique_lock lock(inner->meta_mutex);
    inner->active_meta = std::make_shared<IndexMeta>(std::move(meta));
  }
  auto updater_pool = ThreadPool::create_single("segment_updater");
  if (!updater_pool.ok()) return QuillonError::system_error("Failed to spawn segment updater thread");
  auto merge_pool = ThreadPool::create(kNumMergeThreads, "merge_thread_");
  if (!merge_pool.ok()) return QuillonError::system_error("Failed to spawn segment merging thread");
  std::lock_guard lock(inner->pools_mutex);
  inner->updater_pool = std::move(updater_pool).value();
  inner->merge_pool = std::move(merge_pool).value();
  return SegmentUpdater(std::move(inner));
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const { return inner_->load_meta(); }

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
  if (!inner_->reproducible.load(std::memory_order_relaxed)) {
    return schedule_task<Opstamp>(inner_, [inner = inner_, opstamp, payload = std::move(payload)]() {
      return commit_task(inner, opstamp, payload);
    });
  }
  // The commit answers when its turn comes, after every segment handed over
  // before it and the round of merges then running.
  if (inner_->killed.load(std::memory_order_acquire)) {
    return FutureResult<Opstamp>(QuillonError::system_error(kUpdaterKilled));
  }
  auto [future, promise] = FutureResult<Opstamp>::create(kFutureFailed);
  auto answer = std::make_shared<FuturePromise<Opstamp>>(std::move(promise));
  const FutureResult<void> queued =
      schedule_task<void>(inner_, [inner = inner_, opstamp, payload = std::move(payload), answer]() -> Result<void> {
        // Every thread of the run has ended: nothing precedes what waits.
        std::fill(inner->next_doc.begin(), inner->next_doc.end(), UINT64_MAX);
        release_segments(inner);
        // The next run of documents starts again at thread 0.
        for (size_t thread = 0; thread < inner->next_doc.size(); ++thread) inner->next_doc[thread] = thread;
        inner->events.push_back(Inner::Event{[inner, opstamp, payload, answer] {
                                               // Its merges run in rounds.
                                               inner->rounds = true;
                                               answer->send(run_catching(
                                                   [&] { return commit_task(inner, opstamp, payload); },
                                                   "Segment updater task panicked: "));
                                               if (inner->round_merges == 0) inner->rounds = false;
                                             },
                                             true});
        run_events(inner);
        return {};
      });
  // Refused (the updater stopped) or lost: the commit's answer says why.
  (void)queued;
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>(inner_, [inner = inner_, entry = std::move(entry)]() mutable -> Result<void> {
    inner->manager.add_segment(std::move(entry));
    consider_merge_options(inner);
    return {};
  });
}

FutureResult<void> SegmentUpdater::schedule_add_ordered_segment(std::optional<SegmentEntry> entry,
                                                                SegmentOrder order) const {
  return schedule_task<void>(inner_,
                             [inner = inner_, entry = std::move(entry), order]() mutable -> Result<void> {
                               if (entry) inner->waiting.emplace(order.first_doc, std::move(*entry));
                               inner->next_doc[order.thread] = order.next_doc;
                               release_segments(inner);
                               run_events(inner);
                               return {};
                             });
}

void SegmentUpdater::set_merge_delay_for_testing(uint64_t events_per_thread) const {
  (void)schedule_task<void>(inner_, [inner = inner_, events_per_thread]() -> Result<void> {
    inner->merge_delay = events_per_thread * inner->next_doc.size();
    return {};
  }).wait();
}

void SegmentUpdater::set_reproducible(size_t num_threads) const {
  inner_->merge_delay = kMergeDelayEventsPerThread * num_threads;
  inner_->next_doc.resize(num_threads);
  for (size_t thread = 0; thread < num_threads; ++thread) inner_->next_doc[thread] = thread;
  inner_->reproducible.store(true, std::memory_order_relaxed);
}

bool SegmentUpdater::is_killed() const { return inner_->killed.load(std::memory_order_acquire); }

void SegmentUpdater::collect_garbage_after_shutdown() const {
  inner_->manager.clear();
  garbage_collect_files(*inner_);
}

void SegmentUpdater::kill() const { inner_->killed.store(true, std::memory_order_release); }

void SegmentUpdater::shutdown() const { inner_->shutdown(); }

void SegmentUpdater::collect_garbage() const { garbage_collect_files(*inner_); }

void SegmentUpdater::report_background_error(const QuillonError& error) const { inner_->report(error); }

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) const {
  std::unique_lock lock(inner_->policy_mutex);
  inner_->policy = std::move(policy);
}

std::shared_ptr<const MergePolicy> SegmentUpdater::merge_policy() const {
  std::shared_lock lock(inner_->policy_mutex);
  return inner_->policy;
}

void SegmentUpdater::set_merge_written_hook_for_testing(std::function<void()> hook) const {
  std::lock_guard lock(inner_->hook_mutex);
  inner_->merge_written = std::move(hook);
}

void SegmentUpdater::set_background_error_handler(BackgroundErrorHandler handler) const {
  std::lock_guard lock(inner_->handler_mutex);
  inner_->handler = std::move(handler);
}

size_t SegmentUpdater::num_merges_in_progress() const {
  std::lock_guard lock(inner_->merges_mutex);
  return inner_->merges_in_progress;
}

void SegmentUpdater::wait_merging_threads() const {
  std::unique_lock lock(inner_->merges_mutex);
  inner_->merges_cv.wait(lock, [&] { return inner_->merges_in_progress == 0; });
}

bool SegmentUpdater::wait_merging_threads(std::stop_token stop) const {
  Inner& inner = *inner_;
  // Made before the lock is taken: a stop already requested runs the
  // callback here, and it takes the lock itself.
  const std::stop_callback wake(stop, [&inner] {
    std::lock_guard lock(inner.merges_mutex);
    inner.merges_cv.notify_all();
  });
  std::unique_lock lock(inner.merges_mutex);
  inner.merges_cv.wait(lock, [&] { return inner.merges_in_progress == 0 || stop.stop_requested(); });
  return inner.merges_in_progress == 0;
}

}  // namespace quillon
