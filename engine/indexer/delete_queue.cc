#include "engine/indexer/delete_queue.h"

#include <utility>

namespace quillon {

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
      return DeleteCursor(std::move(last), end);
    }
  }
  std::unique_lock lock(state_->mutex);
  // Another thread may have made a block in between.
  if (std::shared_ptr<DeleteBlock> last = state_->last_block.lock()) {
    const size_t end = last->operations().size();
    return DeleteCursor(std::move(last), end);
  }
  auto block = std::make_shared<DeleteBlock>(std::vector<DeleteOperation>{}, state_);
  state_->last_block = block;
  return DeleteCursor(std::move(block), 0);
}

std::shared_ptr<DeleteBlock> DeleteQueue::flush(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  if (state->pending.empty()) return nullptr;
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
  block_ = std::move(next);
  pos_ = 0;
  // A flushed block is never empty.
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations()[pos_];
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  ++pos_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (const DeleteOperation* operation = get()) {
    if (operation->opstamp >= target) return;
    advance();
  }
}

}  // namespace quillon
