#include "src/main/crash_report.h"

#include <SDL.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "engine/common/panic.h"
#include "engine/common/stack_frames.h"
#include "src/main/data_folder.h"
#include "src/main/file_io.h"

namespace nimbat::main {

namespace {

std::string location_text(const std::optional<std::source_location>& location) {
  if (!location) return "<unknown>";
  return fmt::format("{}:{}:{}", location->file_name(), location->line(), location->column());
}

// "binary(mangled+0x1a) [0x...]" -> "demangled+0x1a (binary)".
std::string describe_frame(const char* symbol) {
  std::string text(symbol);
  const size_t open = text.find('(');
  const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  const size_t close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos || plus == std::string::npos || plus > close ||
      plus == open + 1) {
    return text;
  }
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  const std::string name = (status == 0 && demangled) ? std::string(demangled.get()) : mangled;
  return fmt::format("{}{} ({})", name, text.substr(plus, close - plus), text.substr(0, open));
}

}  // namespace

std::string format_crash_report(uint64_t unix_seconds, std::string_view thread_name,
                                const std::optional<std::source_location>& location,
                                const std::optional<std::string>& payload, std::string_view backtrace) {
  const std::string where = location_text(location);
  std::string description = "panicked at " + where;
  if (payload) description += ":\n" + *payload;
  std::string out;
  out += fmt::format("===== PANIC @ {} (thread: {}) =====\n", unix_seconds, thread_name);
  out += fmt::format("location: {}\n", where);
  out += fmt::format("message : {}\n", description);
  out += "--- backtrace ---\n";
  out += backtrace;
  out += "\n";
  out += std::string(18, '=');
  out += "\n\n";
  return out;
}

std::string error_box_text(std::string_view report_path) {
  return fmt::format("程序发生未处理错误，堆栈已写入：\n{}\n\n请把该文件反馈给开发者。", report_path);
}

std::string format_stack_frames(const quillon::StackFrames& frames) {
  const int count = static_cast<int>(frames.count);
  // Each frame is a return address, which is past the call: after a call to
  // a function that never returns (a panic, a throw) it is past the end of
  // the caller, where the next function starts. The byte before it is the
  // call's own, inside the caller.
  std::array<void*, quillon::StackFrames::kMax> addresses{};
  for (int i = 0; i < count; ++i) {
    addresses[i] = static_cast<char*>(frames.addresses[i]) - 1;
  }
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses.data(), count), std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += "\n";
    const std::string frame = symbols ? describe_frame(symbols.get()[i]) : fmt::format("{}", addresses[i]);
    out += fmt::format("{:>4}: {}", i, frame);
  }
  return out;
}

std::string capture_backtrace() { return format_stack_frames(quillon::capture_stack_frames()); }

void report_panic(std::string_view log_dir, const quillon::PanicReport& report, const ErrorBox& box) {
  // The stack where the panic was raised; this one (the catcher's) only
  // when that is not known.
  const std::string backtrace =
      report.frames.empty() ? capture_backtrace() : format_stack_frames(report.frames);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const uint64_t unix_seconds = secs < 0 ? 0 : static_cast<uint64_t>(secs);
  const std::string text =
      format_crash_report(unix_seconds, report.thread_name, report.location, report.message, backtrace);

  const std::filesystem::path dir{std::string(log_dir)};
  const std::string path = (dir / kCrashFileName).string();
  // A report holds paths and texts of the user's documents: it is the
  // user's alone, like the log.
  (void)create_private_dirs(dir);
  if (const int fd = open_private_for_append(path); fd >= 0) {
    if (std::FILE* file = ::fdopen(fd, "a")) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    } else {
      ::close(fd);
    }
  }
  if (box) box(std::string(kErrorBoxTitle), error_box_text(path));
}

void show_error_box(const std::string& title, const std::string& text) {
  // Fails (and returns at once) when no display can be opened.
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), text.c_str(), nullptr);
}

namespace {

// What the terminate handler reports into; set once, before the handler.
std::string* g_terminate_log_dir = nullptr;
ErrorBox* g_terminate_box = nullptr;

[[noreturn]] void report_and_abort() {
  // A second termination while reporting (the error box failing badly)
  // goes straight to abort.
  static std::atomic<bool> reporting{false};
  if (!reporting.exchange(true) && g_terminate_log_dir) {
    report_panic(*g_terminate_log_dir, terminate_report(std::current_exception()),
                 g_terminate_box ? *g_terminate_box : ErrorBox());
  }
  std::abort();
}

}  // namespace

quillon::PanicReport terminate_report(const std::exception_ptr& exception) {
  quillon::PanicReport report{quillon::current_thread_name(), "terminate called without an active exception",
                              std::nullopt};
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const quillon::Panic& p) {
      report.message = p.message();
      report.location = p.location();
      report.frames = p.frames();
    } catch (const std::exception& e) {
      report.message = e.what();
      report.frames = quillon::thrown_stack_frames(&e);
    } catch (...) {
      report.message = "unknown exception";
      report.frames = quillon::latest_thrown_stack_frames();
    }
  }
  // Without a throw to point at, the stack here is the one that called
  // terminate, not unwound: the runtime terminates before unwinding when no
  // handler will take the exception.
  if (report.frames.empty()) report.frames = quillon::capture_stack_frames(1);
  return report;
}

void install_terminate_handler(std::string log_dir, ErrorBox box) {
  g_terminate_log_dir = new std::string(std::move(log_dir));
  g_terminate_box = new ErrorBox(std::move(box));
  std::set_terminate(report_and_abort);
}

void install_panic_hook(std::string log_dir) {
  install_terminate_handler(log_dir, show_error_box);
  quillon::set_panic_hook(
      [dir = std::move(log_dir)](const quillon::PanicReport& report) { report_panic(dir, report, show_error_box); });
}

}  // namespace nimbat::main
