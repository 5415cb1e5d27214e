// SegmentUpdater: the one place where an index writer's set of segments
// changes.
//
// It keeps the SegmentManager (segments committed in meta.json and those
// built since), the last meta.json written, the merge policy and the merges
// in progress. Every change of the segment set runs as a task on its single
// "segment_updater" thread, one at a time in queue order:
//
//   add segment   a freshly built segment joins `uncommitted`
//   commit        deletes caught up on every segment, meta.json written
//                 (write, fsync, rename, fsync of the folder), the segments
//                 made committed, unused files collected
//   end of merge  the merged segment replaces its inputs; meta.json is
//                 rewritten when they were committed
//
// and each ends by considering merges, which run on four "merge_thread_N"
// threads and come back as end-of-merge tasks.
//
// State machine of one merge:
//
//   chosen ──(consider_merge_options)──> queued on a merge thread
//     ──(run_merge: deletes of the inputs caught up, IndexMerger::write)──>
//     written ──(end_merge task on the updater thread)──> registered
//   any failure, or the updater stopped: the inputs stay as they were; the
//   merged segment's files are collected later.
//
// Failures never end the process: a fault inside a task or a merge becomes
// an error; errors nobody waits for (background merges, garbage collection)
// go to the background error handler.
//
// Reproducible mode (set_reproducible, for a writer that deals its
// documents to its threads in turn): the segments, the merges and the count
// a build ends with depend on the documents alone, not on how the threads
// ran. Every change of the segment set happens at a place fixed by the
// documents:
//   - fresh segments arrive (join `uncommitted`, then merges are
//     considered) in the order of their first documents, whichever thread
//     finished first; a segment waits while a thread still fills one that
//     starts earlier (only its meta waits);
//   - a merge started at an arrival replaces its inputs at its place: just
//     before the arrival 2 × (number of threads) later, or before the next
//     commit, whichever comes first. One that ends early waits for its
//     place, one still running there holds the arrivals up (not the
//     indexing); until then its inputs count as in merge;
//   - a commit is taken after every segment handed over before it and the
//     merges placed before it; the merges it starts, and those they lead
//     to, run in rounds: the next consideration comes when all of a round
//     have ended, and arrivals wait meanwhile.
// Each consideration then sees the same segments whatever the timing, and
// so does the policy. After a commit and wait_merging_threads every level
// of the log merge policy (merge_policy.h) holds fewer than
// min_num_segments segments. (Deletes that reach documents added since the
// last commit can still change a merged segment's size by when they are
// queued.)
//
// kill() calls everything off: tasks and merges not yet started are
// dropped, running merges stop at their next check (between phases, terms
// and stored documents) and are discarded; shutdown() then waits for the
// threads, and when it returns no thread of the updater touches the folder
// any more.
//
// Thread safety: a shared handle; every operation may be called from any
// thread. The SegmentManager lock is never held while another lock is taken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/common/result.h"
#include "engine/future_result/future_result.h"
#include "engine/index/index.h"
#include "engine/index/index_meta.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/merge_operation.h"
#include "engine/indexer/merge_policy.h"
#include "engine/indexer/segment_entry.h"
#include "engine/indexer/stamper.h"

namespace quillon {

// Receives errors of work nobody waits for. Called on the updater or a
// merge thread.
using BackgroundErrorHandler = std::function<void(const QuillonError&)>;

// Where a fresh segment stands among the documents a writer dealt to its
// threads in turn since its last commit (reproducible mode): document k of
// that run went to thread k mod (number of threads). `first_doc` is the
// number of the segment's first document, `next_doc` that of the thread's
// next one (its last one's plus the number of threads).
struct SegmentOrder {
  size_t thread = 0;
  uint64_t first_doc = 0;
  uint64_t next_doc = 0;
};

class SegmentUpdater {
 public:
  // Reads meta.json (every listed segment committed, with a copy of
  // `cursor`) and starts the updater thread and the merge threads.
  static Result<SegmentUpdater> create(Index index, Stamper stamper, const DeleteCursor& cursor);

  // The meta.json last written (or read at creation).
  std::shared_ptr<const IndexMeta> load_meta() const;

  // Queue a task; the result arrives in the FutureResult. Refused with
  // SystemError "Segment updater killed" once the updater is stopped.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;
  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // Reproducible mode: a segment cut by thread `order.thread`, or none when
  // every document of the cut was refused (its place is passed on all the
  // same). Answers when the segment is known, not when it has joined.
  FutureResult<void> schedule_add_ordered_segment(std::optional<SegmentEntry> entry, SegmentOrder order) const;

  // Switches to reproducible mode for a writer of `num_threads` threads.
  // REQUIRES: before any task was queued.
  void set_reproducible(size_t num_threads) const;
  // Reproducible mode: a merge started by an arrival takes its place this
  // many arrivals per thread later (8 unless set), so that a small test
  // sees merges placed between commits.
  void set_merge_delay_for_testing(uint64_t events_per_thread) const;

  bool is_killed() const;
  // Refuses new tasks from now on and calls off running merges (tasks
  // already running go on); shutdown() follows.
  void kill() const;
  // Stops the updater: new tasks are refused, meta.json is never written
  // again; waits for running merges and tasks, then joins every thread.
  void shutdown() const;
  // After shutdown: forgets every segment not in meta.json and deletes their
  // files, and those of merges that finished after the stop.
  void collect_garbage_after_shutdown() const;

  // Deletes every file of the index that no living segment meta (and not
  // meta.json) uses; a failure goes to the background error handler.
  void collect_garbage() const;
  void report_background_error(const QuillonError& error) const;

  void set_merge_policy(std::shared_ptr<const MergePolicy> policy) const;
  std::shared_ptr<const MergePolicy> merge_policy() const;
  void set_background_error_handler(BackgroundErrorHandler handler) const;

  // Runs `hook` on the merge thread after each merge has written its
  // segment and before its end-of-merge task is queued, so a test can act
  // while a merge stands there.
  void set_merge_written_hook_for_testing(std::function<void()> hook) const;

  // Merges queued or running.
  size_t num_merges_in_progress() const;
  // Blocks until no merge is queued or running (new merges may start while
  // it waits; it returns once there are none).
  void wait_merging_threads() const;
  // The same, but returns as soon as `stop` is requested too: false then,
  // with the merges still running (kill() calls them off).
  bool wait_merging_threads(std::stop_token stop) const;

  struct Inner;

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace quillon
