// The crash report: what a panic on any thread leaves behind.
//
// The hook appends a report to "crash.log" in the log folder and shows an
// error box naming that file. It replaces the default panic output
// completely (nothing goes to stderr). After it returns the panicking thread
// ends; on the main thread `main` then exits with status 101.
//
// Report layout ("LF" = line feed):
//   ===== PANIC @ <unix seconds> (thread: <name>) =====LF
//   location: <file>:<line>:<column>LF
//   message : panicked at <file>:<line>:<column>:LF<message>LF
//   --- backtrace ---LF
//   <numbered frames, one per line>LF
//   ==================LF
//   LF
//
// Panics raised through `quillon::panic` carry their source position. Other
// exceptions escaping a thread carry none; their position is written as
// "<unknown>".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "engine/common/stack_frames.h"
#include "engine/common/thread.h"

namespace nimbat::main {

inline constexpr std::string_view kCrashFileName = "crash.log";
inline constexpr std::string_view kErrorBoxTitle = "Nimbat-AI 程序错误";

// Shows an error box (title, text) and waits until it is closed.
using ErrorBox = std::function<void(const std::string& title, const std::string& text)>;

// The report text for one panic. `payload` is the panic's text, or nothing
// when the payload was not a text (the message line then ends after the
// position).
std::string format_crash_report(uint64_t unix_seconds, std::string_view thread_name,
                                const std::optional<std::source_location>& location,
                                const std::optional<std::string>& payload, std::string_view backtrace);

// The error box's text for the report file `report_path`.
std::string error_box_text(std::string_view report_path);

// The frames, one numbered frame per line, innermost first (no final line
// feed).
std::string format_stack_frames(const quillon::StackFrames& frames);
// The calling thread's stack in that form.
std::string capture_backtrace();

// Writes the report of `report` to `log_dir`/crash.log (creating the folder
// 0700 and the file 0600; every failure is ignored) and shows `box` naming that path, whether or not
// the report could be written.
void report_panic(std::string_view log_dir, const quillon::PanicReport& report, const ErrorBox& box);

// SDL's simple message box with the error icon; silently nothing when no
// display can be reached.
void show_error_box(const std::string& title, const std::string& text);

// The report of a termination (std::terminate: an exception that nothing
// catches, such as one leaving a noexcept function or a thread not started
// through the thread helper) with `exception` the current exception, if any:
// its message, position and the stack where it was thrown, else the stack
// that called terminate.
quillon::PanicReport terminate_report(const std::exception_ptr& exception);

// Makes std::terminate write a report into `log_dir` (crash.log) and show
// `box`, then abort. Replaces the runtime's default, which prints to the
// standard error stream.
void install_terminate_handler(std::string log_dir, ErrorBox box);

// Installs the process-wide hook: every panic is reported into `log_dir`
// with the system error box; so is a termination.
void install_panic_hook(std::string log_dir);

}  // namespace nimbat::main
