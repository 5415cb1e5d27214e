// The application's logging: records with a level and a target (the module
// that wrote them), one line each in a daily file.
//
//   logging::info(logging::kTargetWatcher, "已监听目录 {} -> 索引 {}", folder, id);
//
// A record is formatted on the caller's thread, with the caller's clock
// reading, and queued to one writer thread. The queue holds at most
// kQueueCapacity lines; when it is full the new line is dropped, so logging
// never holds up the UI thread or a worker.
//
// Line layout (nothing else is in the file, no colour codes, no thread or
// source information):
//   2025-03-04 09:15:02.041  INFO nimbat_search: message
// local time, the level as five right-aligned characters, the target, a
// colon, a blank and the message. The file of a record is named by the UTC
// date of its time: "<prefix>.2025-03-04", or "2025-03-04" for an empty
// prefix.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/common/channel.h"
#include "engine/common/result.h"
#include "engine/common/thread.h"

namespace nimbat {

enum class LogLevel : uint8_t { kTrace, kDebug, kInfo, kWarn, kError };

namespace logging {

inline constexpr std::string_view kTargetMain = "nimbat_search";
inline constexpr std::string_view kTargetApp = "nimbat_search::app";
inline constexpr std::string_view kTargetIndexer = "nimbat_search::indexer";
inline constexpr std::string_view kTargetWatcher = "nimbat_search::watcher";
inline constexpr std::string_view kTargetSearcher = "nimbat_search::searcher";
inline constexpr std::string_view kTargetExtractor = "nimbat_search::extractor";
inline constexpr std::string_view kTargetZhExtractor = "nimbat_search::zhextractor";

inline constexpr size_t kQueueCapacity = 128'000;

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(LogLevel level);
// One record line, line feed included; the time in the local time zone.
std::string format_line(TimePoint time, LogLevel level, std::string_view target, std::string_view message);
// The daily file's name for a record written at `time`.
std::string daily_file_name(std::string_view prefix, TimePoint time);

// Where records go. `enabled` is asked before a record is formatted.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(LogLevel level) const = 0;
  virtual void record(LogLevel level, std::string_view target, std::string_view message) = 0;
  // Makes what was recorded so far reach its place; true when it did.
  virtual bool flush() { return true; }
};

// Installs the process-wide sink; false when one is installed already.
bool install_sink(std::shared_ptr<Sink> sink);
// Removes `sink` if it is the process-wide one; records made afterwards go
// nowhere.
void uninstall_sink(const std::shared_ptr<Sink>& sink);
// Flushes the process-wide sink, if any (FileSink::flush).
bool flush();
// Tests only: swaps the process-wide sink (nullptr removes it) and returns
// the previous one.
std::shared_ptr<Sink> replace_sink_for_testing(std::shared_ptr<Sink> sink);

bool enabled(LogLevel level);
void record(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  record(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::kTrace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::kDebug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::kInfo, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::kWarn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::kError, target, format, std::forward<Args>(args)...);
}

// The daily file writer: records at `level` or more severe are formatted on
// the caller's thread and written by a background thread into `dir`.
class FileSink : public Sink {
 public:
  // Creates `dir` (0700) when missing and opens the file of the current day
  // (files are created 0600: the log is the user's alone); an
  // error text when either fails. `capacity` is the most lines queued at once.
  static quillon::Result<std::shared_ptr<FileSink>, std::string> open(std::filesystem::path dir,
                                                                      std::string prefix, LogLevel level,
                                                                      Clock clock = std::chrono::system_clock::now,
                                                                      size_t capacity = kQueueCapacity);
  // close().
  ~FileSink() override;

  bool enabled(LogLevel level) const override { return level >= level_; }
  void record(LogLevel level, std::string_view target, std::string_view message) override;

  // Makes the writer write out every line queued before the call: waits at
  // most 100 ms for room in the queue and at most 1 second for the writer's
  // confirmation. True when the writer confirmed.
  bool flush() override;

  // Has the writer write out every line queued before the call and end,
  // and joins it; a writer that has not confirmed within 1 second (a disk
  // that hangs) is left to end alone. Lines recorded afterwards are
  // dropped. Once only; later calls do nothing.
  void close();

  // Lines dropped because the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  struct Item;
  struct Shared;

 private:
  FileSink(LogLevel level, Clock clock, size_t capacity, quillon::Sender<Item> tx, std::shared_ptr<Shared> shared);
  bool enqueue(Item item);

  LogLevel level_;
  Clock clock_;
  size_t capacity_;
  quillon::Sender<Item> tx_;
  std::shared_ptr<Shared> shared_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex writer_mutex_;
  quillon::JoinHandle writer_;
};

struct FileSink::Item {
  int64_t utc_day = 0;
  std::string line;
  // Set on the flush and stop requests: the writer confirms here once
  // everything queued before it has been written.
  quillon::Sender<bool> done;
  // The writer ends after this one.
  bool stop = false;
};

// Owns the process-wide file sink for the life of `main`. Its destruction,
// the last thing `main` does once every other thread has ended, takes the
// sink out of use, writes out what is queued and joins the writer
// (FileSink::close): nothing of the logging is left running while the
// process exits.
class LogWriterGuard {
 public:
  explicit LogWriterGuard(std::shared_ptr<FileSink> sink) : sink_(std::move(sink)) {}
  LogWriterGuard(LogWriterGuard&&) = default;
  LogWriterGuard& operator=(LogWriterGuard&&) = default;
  ~LogWriterGuard() {
    if (!sink_) return;
    uninstall_sink(sink_);
    sink_->close();
  }

 private:
  std::shared_ptr<FileSink> sink_;
};

}  // namespace logging

namespace main {

// "./logs", relative to the working directory.
inline constexpr std::string_view kLogDir = "./logs";

// The configured level text, lower-cased in full (no trimming) and compared
// exactly with "trace", "debug", "info", "warn" and "error"; anything else
// is Info.
LogLevel parse_log_level(std::string_view level);

// Starts daily logging into kLogDir with `file` as the name prefix and
// installs it for the whole process. Stops the thread with
// "initializing rolling file appender failed: ..." when the folder or the
// first file cannot be created, and with "Setting default subscriber failed"
// when a sink is installed already.
logging::LogWriterGuard init_logging(LogLevel level, std::string_view file);

}  // namespace main
}  // namespace nimbat
