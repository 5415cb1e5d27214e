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

namespace nimbat::main {

void install_close_signals();

// Whether one of the signals has arrived since the start (or the last
// reset).
bool close_signal_received();

// Tests only.
void reset_close_signal_for_testing();

}  // namespace nimbat::main
