// The main window's index work without a window, for the kill and close
// tests: the tests stop this program with SIGKILL, or close it with
// SIGTERM, at random moments and start it again.
//
//   nimbat_kill_app <data home> add <folder>   adds the folder as the Add
//       Folder Index button does, prints "added" once its registration is
//       written, and runs the jobs (the resumed first builds included) to
//       their end;
//   nimbat_kill_app <data home> run            starts as the program does,
//       with the start-up update of every index, and runs the jobs to their
//       end.
// NIMBAT_KILL_APP_EXTRACT_DELAY_US makes each file's extraction wait that
// long. It starts as the program does around the window: the close signals, the
// crash-report hook and the log in "<data home>/logs", then the data
// folder's lock, whose refusal ends it with status 2 ("in use" on standard
// output). It prints "ready" once the close signals are its own, and ends
// with status 3 when any thread other than its own is left at its end. A close signal ends it as a close of the window does. Exits 0
// when every job has ended or the close is done.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "src/app/app.h"
#include "src/indexer/extraction_pipeline.h"
#include "src/main/close_signals.h"
#include "src/main/crash_report.h"
#include "src/main/data_folder.h"
#include "src/main/logging.h"

namespace {

int run(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  if (mode == "add" && argc < 4) return 2;
  ::setenv("XDG_DATA_HOME", argv[1], 1);
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  if (::chdir(argv[1]) != 0) return 2;
  nimbat::main::install_panic_hook(std::string(nimbat::main::kLogDir));
  if (const char* delay = std::getenv("NIMBAT_KILL_APP_EXTRACT_DELAY_US")) {
    nimbat::indexer::set_extraction_delay_for_testing(std::chrono::microseconds(std::atoll(delay)));
  }
  nimbat::logging::LogWriterGuard log_guard = nimbat::main::init_logging(nimbat::LogLevel::kInfo, "kill_app.log");
  auto claimed = nimbat::main::lock_data_folder(nimbat::IndexManager::default_data_dir());
  if (!claimed.ok()) {
    ::printf("in use\n");
    return 2;
  }
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  nimbat::toolkit::Context ctx;
  nimbat::toolkit::Storage storage;
  nimbat::toolkit::CreationContext creation{ctx, &storage};
  auto app = nimbat::App::create(creation, /*filter_dev_dir=*/false, /*startup=*/mode == "run");
  if (mode == "add") {
    const std::string folder = argv[3];
    app->pick_folder = [folder] { return std::optional<std::string>(folder); };
    app->add_folder_index();
    // Added once the registration is on disk (the disk thread's first
    // task).
    while (app->disk_jobs->pending() > 0) {
      app->poll_disk_jobs();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::printf("added\n");
    ::fflush(stdout);
  }
  while (!app->index_jobs.empty() && !nimbat::main::close_signal_received()) {
    app->poll_background();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool closed = nimbat::main::close_signal_received();
  app->on_exit();
  if (!closed) {
    app->poll_background();
    for (const nimbat::Toast& toast : app->toasts) {
      if (toast.kind == nimbat::ToastKind::kError) ::fprintf(stderr, "%s\n", toast.message.c_str());
    }
  }
  return 0;
}

// Threads of the process, this one included.
size_t thread_count() {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  nimbat::main::install_close_signals();
  // From here on a close signal closes; before, its default ends the
  // process before any of it has run.
  ::printf("ready\n");
  ::fflush(stdout);
  const int status = run(argc, argv);
  // Whatever ended the work, nothing of it may still run while the process
  // exits: every worker, the log writer included, has been joined.
  if (const size_t threads = thread_count(); threads != 1) {
    ::fprintf(stderr, "%zu threads still running at exit\n", threads - 1);
    return 3;
  }
  return status;
}
