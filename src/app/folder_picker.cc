/*
 * Starts a program with its standard output on a pipe, reads the pipe to its end, then reaps the
 * child and keeps the text for exit code 0 alone. The folder choice is one call of this runner,
 * trimmed of the line feed that ends the printed path.
 */
#include "src/app/folder_picker.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nimbat::app {

std::optional<std::string> run_for_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output loses the close-on-exec flag.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  // End of file comes when no write end is left open. The parent closed its own above, or this
  // loop would never end.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after reading: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::string> pick_folder() {
  auto output = run_for_output({"zenity", "--file-selection", "--directory"});
  if (!output) return std::nullopt;
  if (output->ends_with('\n')) output->pop_back();
  if (output->empty()) return std::nullopt;
  return output;
}

}  // namespace nimbat::app
