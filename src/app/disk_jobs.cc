#include "src/app/disk_jobs.h"

#include <system_error>

#include "engine/common/panic.h"
#include "engine/common/text_forms.h"
#include "src/app/app.h"
#include "src/app/texts.h"
#include "src/main/file_io.h"

namespace nimbat::app {

DiskJobs::DiskJobs(std::function<void()> repaint) : repaint_(std::move(repaint)) {
  auto [answers_tx, answers_rx] = quillon::unbounded_channel<DiskAnswer>();
  answers_tx_ = std::move(answers_tx);
  answers_ = std::move(answers_rx);
  auto [tasks_tx, tasks_rx] = quillon::unbounded_channel<Task>();
  tasks_ = std::move(tasks_tx);
  auto thread = quillon::spawn_thread(
      "disk-jobs", [tasks = std::move(tasks_rx), answers = answers_tx_, repaint = repaint_]() mutable {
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
  tasks_.reset();
  if (thread_.joinable()) thread_.join();
}

void DiskJobs::give(Task task) {
  ++given_;
  if (tasks_) {
    tasks_->send(std::move(task));
    return;
  }
  answers_tx_.send(carry_out(std::move(task)));
}

namespace {

std::optional<std::string> write_text(const std::filesystem::path& path, std::string_view text) {
  auto written = write_file_atomically(path, text, kPrivateFileMode);
  if (!written.ok()) return written.error().to_string();
  return std::nullopt;
}

// Why `index_path` stays, or nothing once it is gone.
std::optional<std::string> remove_index_directory(const std::filesystem::path& data_dir, std::string_view id,
                                                  const std::string& index_path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(index_path, ec))) return std::nullopt;
  // Only this program's own index directory is ever removed, whatever the
  // registry file says.
  auto directory = checked_index_directory(data_dir, id, index_path);
  if (!directory.ok()) return directory.error();
  std::filesystem::remove_all(*directory, ec);
  if (ec) return format_text(text::kIndexFilesLeft, quillon::lossy_utf8(directory->string()), ec.message());
  return std::nullopt;
}

}  // namespace

DiskAnswer DiskJobs::carry_out(Task task) {
  if (auto* write = std::get_if<WriteRegistry>(&task)) return RegistryWritten{write_text(write->path, write->text)};
  auto& remove = std::get<RemoveIndex>(task);
  IndexRemoved answer{std::move(remove.id), std::move(remove.name), std::nullopt, std::nullopt};
  answer.registry_error = write_text(remove.registry.path, remove.registry.text);
  // A registry that still lists the index must still find its files.
  if (!answer.registry_error) answer.directory_error = remove_index_directory(remove.data_dir, answer.id, remove.index_path);
  return answer;
}

}  // namespace nimbat::app
