// The check of every built index against its files' checksums, once per
// start of the program: damage found at rest (a disk that lost sectors, a
// file cut short or overwritten while the program was closed) would
// otherwise stay until a file of the folder changes, and some of it gives
// wrong results without any error.
//
// One thread of its own takes the indexes one at a time, in the order they
// were given, and reads each one's files through indexer::check_index. It
// runs at the lowest CPU priority and in the idle I/O class, so searches,
// builds and the window keep the machine: the check only takes what they
// leave. The main window puts each index in the busy set before it hands it
// over and takes it out when the answer comes, so that no build or update
// of that index runs while it is read.
//
// finish() (the end of the window) stops the running check before its next
// file and joins the thread; the checks not made are made at the next start.
//
// UI thread: every member. The thread holds only its tasks, the stop flag
// and the sending end of the answers (the only one: a thread that ended
// shows as a closed channel).
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/thread.h"
#include "src/indexer/index_check.h"

namespace nimbat::app {

// The answer for one index.
struct IndexCheckAnswer {
  std::string id;
  indexer::IndexCheck check;
};

class IndexChecks {
 public:
  // `repaint` is called on the thread after each answer.
  explicit IndexChecks(std::function<void()> repaint);
  ~IndexChecks();
  IndexChecks(const IndexChecks&) = delete;
  IndexChecks& operator=(const IndexChecks&) = delete;

  // Checks the index `id` in `index_dir` after those given before. Nothing
  // once finished.
  void check(std::string id, std::filesystem::path index_dir);

  // The answers that have arrived, oldest first; never waits.
  std::vector<IndexCheckAnswer> take_answers();
  // Whether an answer waits to be taken, or the thread has ended.
  bool has_answers() const { return answers_.len() > 0 || answers_.is_disconnected(); }
  // Whether the thread ended by a panic (a broken invariant met while it
  // read an index): the check it was making has no answer, and the checks
  // given after it are not made.
  bool crashed() const { return !finished_ && answers_.len() == 0 && answers_.is_disconnected(); }

  // Stops the running check and ends the thread.
  void finish();
  bool finished() const { return finished_; }

 private:
  struct Task {
    std::string id;
    std::filesystem::path index_dir;
  };

  std::function<void()> repaint_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<quillon::Sender<Task>> tasks_;
  quillon::Receiver<IndexCheckAnswer> answers_;
  quillon::JoinHandle thread_;
  bool finished_ = false;
};

// Puts the calling thread at the lowest CPU priority and in the idle I/O
// class (the lowest best-effort level where the idle class is refused).
// What the system refuses is logged; the thread runs on all the same.
void lower_current_thread_priority();

}  // namespace nimbat::app
