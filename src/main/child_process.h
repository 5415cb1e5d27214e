// Starting the desktop's helper programs (the file opener, the file
// manager call, dialogs): from an argument vector, argv[0] looked up in
// PATH, never through a shell, so no name or path in the arguments can
// change what runs. Their output and errors go nowhere: their chatter is
// not the application's.
//
// Any thread; the caller reaps the child it started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbat::main {

// Starts `argv`; its process id, or nothing when it could not be started
// (an empty vector, a program not found).
std::optional<pid_t> spawn_quietly(const std::vector<std::string>& argv);

}  // namespace nimbat::main
