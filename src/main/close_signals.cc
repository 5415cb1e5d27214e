/*
 * Turns the close signals into one process-wide flag, which the handler sets and ordinary code
 * polls. run_until_close_signal alternates that poll with a non-blocking waitpid on its child, so
 * either event ends the wait. Only the test reset clears the flag: after a signal, later calls
 * start nothing.
 */
#include "src/main/close_signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "src/main/child_process.h"

namespace nimbat::main {

namespace {

// Relaxed order is enough, as the flag publishes no other data.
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

ProgramEnd run_until_close_signal(const std::vector<std::string>& argv) {
  if (argv.empty()) return ProgramEnd::kNotStarted;
  if (close_signal_received()) return ProgramEnd::kCalledOff;
  const std::optional<pid_t> started = spawn_quietly(argv);
  if (!started) return ProgramEnd::kNotStarted;
  const pid_t pid = *started;
  for (;;) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    // waitpid gives 0 while the child runs. An error such as ECHILD (already reaped elsewhere)
    // counts as an exit too, or the loop would wait for a signal.
    if (ended == pid || (ended < 0 && errno != EINTR)) return ProgramEnd::kExited;
    if (close_signal_received()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A dialog keeps nothing worth finishing.
  ::kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie stays; a signal may interrupt the wait, hence the
  // retry.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ProgramEnd::kCalledOff;
}

}  // namespace nimbat::main
