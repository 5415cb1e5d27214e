// The main window's index work without a window, for the kill test: the
// test stops this program with SIGKILL at random moments and starts it
// again.
//
//   nimbat_kill_app <data home> add <folder>   adds the folder as the Add
//       Folder Index button does, prints "added" once its registration is
//       written, and runs the jobs (the resumed first builds included) to
//       their end;
//   nimbat_kill_app <data home> run            starts as the program does,
//       with the start-up update of every index, and runs the jobs to their
//       end.
// Exits 0 when every job has ended.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/app/app.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  if (mode == "add" && argc < 4) return 2;
  ::setenv("XDG_DATA_HOME", argv[1], 1);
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
  while (!app->index_jobs.empty()) {
    app->poll_background();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app->on_exit();
  app->poll_background();
  for (const nimbat::Toast& toast : app->toasts) {
    if (toast.kind == nimbat::ToastKind::kError) ::fprintf(stderr, "%s\n", toast.message.c_str());
  }
  return 0;
}
