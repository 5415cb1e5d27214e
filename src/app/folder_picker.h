// The system's folder picker: a modal dialog that returns the chosen
// folder. On this platform it is the `zenity` program, started with an
// argument vector (no shell) and waited for; nothing is drawn meanwhile.
//
// UI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbat::app {

// The chosen folder's path (raw bytes, as the picker printed it, without the
// final line feed), or nothing when the user cancelled or no picker could be
// started.
std::optional<std::string> pick_folder();

// Runs `argv` (argv[0] looked up in PATH), waits for it and returns what it
// printed, or nothing when it could not be started or did not exit with 0.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv);

}  // namespace nimbat::app
