/*
 * Passes delete operations from writers to any number of cursors through a chain of blocks. push
 * only fills a pending list; a cursor that runs off its block asks for the next one, which turns
 * the pending list into a block and links it. Cursors on the same block therefore follow the same
 * successor. The queue refers to its last block weakly, so a block lives only while a cursor or an
 * earlier block reaches it.
 */
#include "engine/indexer/delete_queue.h"

#include <utility>

#include "engine/common/little_endian.h"

namespace quillon {

void DeleteOperationList::push_back(const DeleteOperation& operation) {
  opstamps_.push_back(operation.opstamp);
  put_u32_le(bytes_, operation.term.field().field_id());
  const std::span<const uint8_t> term = operation.term.serialized_term();
  bytes_.insert(bytes_.end(), term.begin(), term.end());
  // Records lie back to back, so the end offsets are enough to find them: two terms of 9
  // serialized bytes, each after a 4-byte field id, end at 13 and 26.
  ends_.push_back(bytes_.size());
}

DeleteOperation DeleteOperationList::operation(size_t i) const {
  const uint64_t start = i == 0 ? 0 : ends_[i - 1];
  const std::span<const uint8_t> record(bytes_.data() + start, ends_[i] - start);
  // Written by push_back from a valid term: a field id, a type code, the
  // value.
  const Field field(get_u32_le(record.data()));
  const std::span<const uint8_t> term = record.subspan(4);
  return DeleteOperation{opstamps_[i], Term(field, static_cast<Type>(term[0]), term.subspan(1))};
}

DeleteQueue::DeleteQueue() : state_(std::make_shared<State>()) {}

void DeleteQueue::push(DeleteOperation operation) {
  std::unique_lock lock(state_->mutex);
  state_->pending.push_back(std::move(operation));
}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lock(state_->mutex);
    if (std::shared_ptr<DeleteBlock> last = state_->last_block.lock()) {
      const size_t end = last->operations().size();
      // Starting at the end skips what was already flushed; operations still pending will arrive
      // with the next block.
      return DeleteCursor(std::move(last), end);
    }
  }
  std::unique_lock lock(state_->mutex);
  // Another thread may have made a block in between.
  if (std::shared_ptr<DeleteBlock> last = state_->last_block.lock()) {
    const size_t end = last->operations().size();
    return DeleteCursor(std::move(last), end);
  }
  // With no block alive, an empty one serves as an anchor: position 0 is already its end, so the
  // first read asks for the next block.
  auto block = std::make_shared<DeleteBlock>(DeleteOperationList{}, state_);
  state_->last_block = block;
  return DeleteCursor(std::move(block), 0);
}

std::shared_ptr<DeleteBlock> DeleteQueue::flush(const std::shared_ptr<State>& state) {
  // next_block calls this while holding its link lock. The order is link lock, then state lock, so
  // code under the state lock must not take a link lock.
  std::unique_lock lock(state->mutex);
  if (state->pending.empty()) return nullptr;
  // The exchange leaves an empty list behind, so each operation ends up in exactly one block.
  auto block = std::make_shared<DeleteBlock>(std::exchange(state->pending, {}), state);
  state->last_block = block;
  return block;
}

std::shared_ptr<DeleteBlock> DeleteBlock::next_block() {
  {
    std::shared_lock lock(link_mutex_);
    if (next_) return next_;
  }
  std::unique_lock lock(link_mutex_);
  // Another thread may have linked a block between the two locks. It would also have reset queue_,
  // so flushing now would follow a null pointer.
  if (next_) return next_;
  std::shared_ptr<DeleteBlock> block = DeleteQueue::flush(queue_);
  if (block) {
    next_ = block;
    // A closed link keeps the next block alive, not the queue.
    queue_.reset();
  }
  return block;
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations().size()) return true;
  std::shared_ptr<DeleteBlock> next = block_->next_block();
  if (!next) return false;
  // Moving on gives up this cursor's hold on the old block, which is freed if nothing else refers
  // to it.
  block_ = std::move(next);
  pos_ = 0;
  // A flushed block is never empty.
  return true;
}

std::optional<DeleteOperation> DeleteCursor::get() {
  if (!load_block_if_required()) return std::nullopt;
  return block_->operations().operation(pos_);
}

std::optional<Opstamp> DeleteCursor::get_opstamp() {
  if (!load_block_if_required()) return std::nullopt;
  return block_->operations().opstamp(pos_);
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  // At the end of a block the load above has already moved to the next one, so the step passes
  // over a real operation.
  ++pos_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (const std::optional<Opstamp> opstamp = get_opstamp()) {
    // Stops on the first stamp not below the target: with 5, 8, 9 and target 8, the cursor rests
    // on 8.
    if (*opstamp >= target) return;
    advance();
  }
}

}  // namespace quillon
