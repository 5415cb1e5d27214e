/*
 * Turns an argument vector into a posix_spawnp call whose file actions point the child's stdout
 * and stderr at /dev/null.
 */
#include "src/main/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace nimbat::main {

std::optional<pid_t> spawn_quietly(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the call; the null added below ends the
  // list.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Failure comes back as an error number, not as -1 with errno.
  if (spawned != 0) return std::nullopt;
  return pid;
}

}  // namespace nimbat::main
