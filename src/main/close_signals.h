// The signals that ask the program to close: SIGTERM (the session ending, a
// service manager stopping it), SIGINT (Ctrl+C in its terminal) and SIGHUP
// (its terminal going away). Each is taken as the window's close button
// is: the event loop ends within one wake-up and the program closes as
// after any close, its workers stopped and waited for. None of them ends
// the process on the spot, which would run its exit under working threads.
//
// Thread safety: install_close_signals once, first thing in main (before
// any thread starts, so that the window shell finds the handlers set and
// leaves them alone); the handler only sets a flag, which any thread may
// read.
#pragma once

#include <string>
#include <vector>

namespace nimbat::main {

void install_close_signals();

// Whether one of the signals has arrived since the start (or the last
// reset).
bool close_signal_received();

// Tests only.
void reset_close_signal_for_testing();

// How a program run by run_until_close_signal ended.
enum class ProgramEnd {
  kExited,      // by itself (any status, or a signal of its own)
  kCalledOff,   // a close signal came first: it was ended and reaped
  kNotStarted,  // it could not be started
};

// Runs `argv` (argv[0] looked up in PATH, never through a shell; its output
// goes nowhere) and waits until it ends or a close signal arrives, which
// ends it: a dialog must not keep the program from closing. Called on the
// thread the dialog belongs to; looks at the flag every 50 ms. A close
// signal that came before the call starts nothing.
ProgramEnd run_until_close_signal(const std::vector<std::string>& argv);

}  // namespace nimbat::main
