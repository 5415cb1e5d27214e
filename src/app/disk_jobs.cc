/*
 * Carries out registry writes and index deletions one after another on a single thread. The public
 * calls wrap their arguments in a task and send it over one channel; the thread runs it through
 * carry_out and sends the answer back over a second channel, where take_answers collects it.
 * Closing the task channel is the signal to stop, and from then on tasks run directly on the
 * caller but still answer through the same channel. A deletion is strictly ordered as check, mark,
 * registry, removal, and each failure leaves a state that can be resumed.
 */
#include "src/app/disk_jobs.h"

#include <system_error>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "src/app/app.h"
#include "src/app/texts.h"
#include "src/indexer/index_manager.h"

namespace nimbat::app {

DiskJobs::DiskJobs(std::function<void()> repaint) : repaint_(std::move(repaint)) {
  auto [answers_tx, answers_rx] = quillon::unbounded_channel<DiskAnswer>();
  answers_tx_ = std::move(answers_tx);
  answers_ = std::move(answers_rx);
  auto [tasks_tx, tasks_rx] = quillon::unbounded_channel<Task>();
  tasks_ = std::move(tasks_tx);
  // The closure owns the receiving end and copies of the other two, and does not capture `this`,
  // so the thread touches no member.
  auto thread = quillon::spawn_thread(
      "disk-jobs", [tasks = std::move(tasks_rx), answers = answers_tx_, repaint = repaint_]() mutable {
        // recv hands out what is still queued after the sender is gone and only then returns
        // nothing, which ends the loop.
        while (auto task = tasks.recv()) {
          answers.send(carry_out(std::move(*task)));
          if (repaint) repaint();
        }
      });
  if (!thread.ok()) quillon::panic("failed to spawn the disk jobs thread: " + thread.error().to_string());
  thread_ = std::move(thread).value();
}

DiskJobs::~DiskJobs() { finish(); }

void DiskJobs::write_registry(std::filesystem::path path, std::string text) {
  give(WriteRegistry{std::move(path), std::move(text)});
}

void DiskJobs::remove_index(std::filesystem::path path, std::string text, std::filesystem::path data_dir,
                            std::string id, std::string name, std::string index_path) {
  give(RemoveIndex{WriteRegistry{std::move(path), std::move(text)}, std::move(data_dir), std::move(id),
                   std::move(name), std::move(index_path)});
}

std::vector<DiskAnswer> DiskJobs::take_answers() {
  std::vector<DiskAnswer> out;
  for (auto answer = answers_.try_recv(); answer.status == quillon::RecvStatus::kOk; answer = answers_.try_recv()) {
    out.push_back(std::move(*answer.value));
  }
  taken_ += out.size();
  return out;
}

void DiskJobs::finish() {
  // The sender must go before the join: while it exists the thread keeps waiting for tasks and the
  // join would never return. The joinable test allows a second call, such as the destructor's.
  tasks_.reset();
  if (thread_.joinable()) thread_.join();
}

void DiskJobs::give(Task task) {
  // Counted on both paths below, since both produce one answer; pending() relies on that.
  ++given_;
  if (tasks_) {
    tasks_->send(std::move(task));
    return;
  }
  answers_tx_.send(carry_out(std::move(task)));
}

namespace {

std::optional<std::string> write_text(const std::filesystem::path& path, std::string_view text,
                                      std::optional<quillon::IoError>* copy_error = nullptr) {
  auto written = indexer::write_registry(path, text, copy_error);
  if (!written.ok()) return written.error().to_string();
  return std::nullopt;
}

}  // namespace

DiskAnswer DiskJobs::carry_out(Task task) {
  if (auto* write = std::get_if<WriteRegistry>(&task)) {
    return RegistryWritten{write_text(write->path, write->text)};
  }
  auto& remove = std::get<RemoveIndex>(task);
  IndexRemoved answer{std::move(remove.id), std::move(remove.name), std::nullopt, std::nullopt};
  std::error_code ec;
  std::optional<std::filesystem::path> directory;
  // symlink_status does not follow a link, so a dangling link still counts as existing and has to
  // pass the check below.
  if (std::filesystem::exists(std::filesystem::symlink_status(remove.index_path, ec))) {
    // Only this program's own index directory is ever marked or removed,
    // whatever the registry file says.
    auto checked = checked_index_directory(remove.data_dir, answer.id, remove.index_path);
    if (!checked.ok()) {
      // A refused directory does not stop the deletion: `directory` stays unset, the registry is
      // still written, and the files are left alone.
      answer.directory_error = checked.error();
    } else if (auto marked = indexer::mark_removal(*checked); !marked.ok()) {
      // Unmarked, the directory must stay whole: nothing else is done, and
      // the next start lists the index again.
      answer.directory_error = quillon::lossy_utf8(checked->string()) + ": " + marked.error().to_string();
      return answer;
    } else {
      directory = *checked;
    }
  }
  std::optional<quillon::IoError> copy_error;
  answer.registry_error = write_text(remove.registry.path, remove.registry.text, &copy_error);
  // A list that still names the index must still find its files; the mark
  // has the next start remove them.
  if (answer.registry_error || !directory) return answer;
  // The copy may still list the index, so the marked directory is kept.
  if (copy_error) {
    answer.directory_error =
        format_text(text::kIndexFilesLeft, quillon::lossy_utf8(directory->string()), copy_error->to_string());
    return answer;
  }
  if (auto removed = indexer::remove_index_folder(*directory); !removed.ok()) {
    answer.directory_error =
        format_text(text::kIndexFilesLeft, quillon::lossy_utf8(directory->string()), removed.error().to_string());
  }
  return answer;
}

}  // namespace nimbat::app
