#include "src/main/close_signals.h"

#include <signal.h>

#include <atomic>

namespace nimbat::main {

namespace {

std::atomic<bool> g_close_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_close_signal(int) { g_close_requested.store(true, std::memory_order_relaxed); }

}  // namespace

void install_close_signals() {
  struct sigaction action {};
  action.sa_handler = on_close_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls go on: the flag is looked at by the event loop,
  // never by whatever the signal happens to interrupt.
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

bool close_signal_received() { return g_close_requested.load(std::memory_order_relaxed); }

void reset_close_signal_for_testing() { g_close_requested.store(false, std::memory_order_relaxed); }

}  // namespace nimbat::main
