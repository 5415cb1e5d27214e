/*
 * Runs index checks on a thread of its own, fed by one channel and answering on another, with a
 * repaint call after each answer. The UI side shares nothing with the thread but the channels and
 * the stop flag, and ends it by setting the flag, dropping the task sender and joining.
 */
#include "src/app/index_checks.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "engine/common/panic.h"
#include "src/main/logging.h"

namespace nimbat::app {

namespace {

// The kernel's I/O priority encoding: the class above 13 bits of level.
constexpr int kIoprioWhoProcess = 1;  // with id 0: the calling thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioLowestBestEffortLevel = 7;

// Idle at level 0 is 3 << 13 = 24576; best effort at level 7 is (2 << 13) | 7 = 16391.
int ioprio_value(int io_class, int level) { return (io_class << kIoprioClassShift) | level; }

bool set_io_priority(int value) { return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) == 0; }

}  // namespace

void lower_current_thread_priority() {
  // On Linux a priority set for the thread's own id applies to that thread
  // alone, not to the rest of the process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, 19) != 0) {
    logging::warn(logging::kTargetApp, "降低索引检查线程的 CPU 优先级失败: {}", std::strerror(errno));
  }
  // The second call is made when the first is refused, and the warning needs both to fail; errno
  // is then the second call's.
  if (!set_io_priority(ioprio_value(kIoprioClassIdle, 0)) &&
      !set_io_priority(ioprio_value(kIoprioClassBestEffort, kIoprioLowestBestEffortLevel))) {
    logging::warn(logging::kTargetApp, "降低索引检查线程的 I/O 优先级失败: {}", std::strerror(errno));
  }
}

IndexChecks::IndexChecks(std::function<void()> repaint) : repaint_(std::move(repaint)) {
  auto [answers_tx, answers_rx] = quillon::unbounded_channel<IndexCheckAnswer>();
  answers_ = std::move(answers_rx);
  auto [tasks_tx, tasks_rx] = quillon::unbounded_channel<Task>();
  tasks_ = std::move(tasks_tx);
  auto thread = quillon::spawn_thread(
      "index-check", [tasks = std::move(tasks_rx), answers = std::move(answers_tx), repaint = repaint_,
                      stop = stop_]() mutable {
        lower_current_thread_priority();
        // recv gives nothing once the sender is gone and the queue is empty. Tasks still queued at
        // a stop are therefore drained, answered as kStopped without reading their index.
        while (auto task = tasks.recv()) {
          indexer::IndexCheck check = stop->load(std::memory_order_relaxed)
                                          ? indexer::IndexCheck{indexer::IndexCheck::Outcome::kStopped, {}}
                                          : indexer::check_index(task->index_dir, *stop);
          // Sent before the repaint call, so the frame it causes can find the answer.
          answers.send(IndexCheckAnswer{std::move(task->id), std::move(check)});
          if (repaint) repaint();
        }
      });
  if (!thread.ok()) quillon::panic("failed to spawn the index check thread: " + thread.error().to_string());
  thread_ = std::move(thread).value();
}

IndexChecks::~IndexChecks() { finish(); }

void IndexChecks::check(std::string id, std::filesystem::path index_dir) {
  if (tasks_) tasks_->send(Task{std::move(id), std::move(index_dir)});
}

std::vector<IndexCheckAnswer> IndexChecks::take_answers() {
  std::vector<IndexCheckAnswer> out;
  for (auto answer = answers_.try_recv(); answer.status == quillon::RecvStatus::kOk; answer = answers_.try_recv()) {
    out.push_back(std::move(*answer.value));
  }
  return out;
}

void IndexChecks::finish() {
  // Set before the channel can close, so that crashed() does not take a normal end for a panic.
  finished_ = true;
  stop_->store(true, std::memory_order_relaxed);
  // Without this the thread would wait in recv forever and the join below would never return. A
  // second call of finish, as from the destructor, finds nothing left to do.
  tasks_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace nimbat::app
