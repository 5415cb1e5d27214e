// The delete queue: deletes requested of an index writer, read by every
// segment at its own pace.
//
// The writer's thread pushes each DeleteOperation (its stamp and its term).
// Readers hold DeleteCursors: each indexing
// thread, each segment the writer knows, each merge. The queue is a chain of
// immutable DeleteBlocks followed by a pending list; a cursor that reaches
// the end of its block moves the whole pending list into a new block, which
// every other cursor at that point then shares. Blocks behind every cursor
// are freed; the queue keeps only a weak reference to its newest block.
//
//   cursor at the end of block A
//   A [op1 op2] --next--> B [op3 op4 op5] --next--> (open: pending ops)
//
// Stamps increase along the queue (one thread pushes, stamping just before),
// which skip_to and the appliers of deletes rely on.
//
// Memory: a segment that waits for a merge or the commit keeps every delete
// pushed since it was built, so a build that deletes each file's path
// before adding the file keeps most of its deletes until the commit. An
// operation is therefore held as its stamp and its term's bytes only (some
// 20 bytes besides the term); the applier compiles the term's match target
// when it runs the operation.
//
// Lock order: a block's link lock may be held while the queue's lock is
// taken, never the reverse.
//
// Thread safety: push and cursor may be called from any thread; a cursor is
// used by one thread at a time (copy it to hand it on).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "engine/common/thread_annotations.h"
#include "engine/index/opstamp.h"
#include "engine/schema/term.h"

namespace quillon {

// One requested delete: the documents holding `term`, added before its
// stamp, are deleted.
struct DeleteOperation {
  Opstamp opstamp = 0;
  Term term;
};

// Operations in queue order, each as its stamp and its term's bytes.
class DeleteOperationList {
 public:
  void push_back(const DeleteOperation& operation);
  size_t size() const { return opstamps_.size(); }
  bool empty() const { return opstamps_.empty(); }
  // REQUIRES (both): i < size().
  Opstamp opstamp(size_t i) const { return opstamps_[i]; }
  DeleteOperation operation(size_t i) const;

 private:
  std::vector<Opstamp> opstamps_;
  // Per operation its term: the field id (4 bytes, little-endian) and the
  // serialized term, ending at ends_[i] in bytes_.
  std::vector<uint64_t> ends_;
  std::vector<uint8_t> bytes_;
};

class DeleteBlock;

class DeleteQueue {
 public:
  DeleteQueue();

  // Appends to the pending list.
  void push(DeleteOperation operation);

  // A cursor at the end of the newest living block (or on a fresh empty
  // block when none lives): it reads every operation still pending and every
  // later one.
  class DeleteCursor cursor() const;

 private:
  friend class DeleteBlock;
  struct State {
    std::shared_mutex mutex;
    DeleteOperationList pending GUARDED_BY(mutex);
    std::weak_ptr<DeleteBlock> last_block GUARDED_BY(mutex);
  };

  // Moves the pending list into a new block; none when it is empty.
  static std::shared_ptr<DeleteBlock> flush(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// An immutable run of operations and the link to the block after it.
class DeleteBlock {
 public:
  DeleteBlock(DeleteOperationList operations, std::shared_ptr<DeleteQueue::State> queue)
      : operations_(std::move(operations)), queue_(std::move(queue)) {}

  const DeleteOperationList& operations() const { return operations_; }

  // The following block, made from the queue's pending list when the link
  // is still open; none when there is nothing more to read yet.
  std::shared_ptr<DeleteBlock> next_block();

 private:
  const DeleteOperationList operations_;
  std::shared_mutex link_mutex_;
  // While the link is open: the queue; once closed: the next block.
  std::shared_ptr<DeleteQueue::State> queue_ GUARDED_BY(link_mutex_);
  std::shared_ptr<DeleteBlock> next_ GUARDED_BY(link_mutex_);
};

class DeleteCursor {
 public:
  DeleteCursor(std::shared_ptr<DeleteBlock> block, size_t pos) : block_(std::move(block)), pos_(pos) {}

  // True when an operation is available, moving to the next block first
  // when the current one is consumed.
  bool load_block_if_required();
  // The operation at the cursor; none at the end of the queue.
  std::optional<DeleteOperation> get();
  // Its stamp alone.
  std::optional<Opstamp> get_opstamp();
  // Moves past the current operation; false, without moving, at the end.
  bool advance();
  // Moves past every operation stamped below `target`.
  void skip_to(Opstamp target);

 private:
  std::shared_ptr<DeleteBlock> block_;
  size_t pos_;
};

}  // namespace quillon
