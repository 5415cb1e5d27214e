/*
 * Passes log lines to one process-wide sink and provides a sink that writes them to a file per UTC
 * day. A line is stamped and formatted on the thread that logs it, then queued to a writer thread,
 * which alone touches the file once it is running. The queue is bounded by a shared atomic count:
 * a line that finds it full is dropped and counted, so logging does not wait for the disk.
 * Flushing and closing travel through the same queue as requests that the writer answers. At
 * startup the sink is opened first, then installed, and a guard holding it is returned.
 */
#include "src/main/logging.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "engine/common/panic.h"
#include "engine/common/thread.h"
#include "src/main/data_folder.h"
#include "src/main/file_io.h"

namespace nimbat {
namespace logging {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// C++ division truncates toward zero, which would put times just before 1970 in the wrong day. For
// -1 ms and a day of 86,400,000 ms the quotient is 0 with remainder -1; the signs differ, so the
// result becomes -1, the day before the epoch.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t millis_since_epoch(TimePoint time) {
  return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

int64_t utc_day_of(TimePoint time) { return floor_div(millis_since_epoch(time), 86'400'000); }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
std::string utc_date_text(int64_t day) {
  const std::chrono::sys_days days{std::chrono::days(day)};
  const std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// An empty prefix gives the bare date, without a leading dot; "app" on day 0 gives
// "app.1970-01-01".
std::string file_name_for_day(std::string_view prefix, int64_t day) {
  if (prefix.empty()) return utc_date_text(day);
  return fmt::format("{}.{}", prefix, utc_date_text(day));
}

// The process-wide sink. The level byte lets `enabled` answer without the
// lock: kNoSink when nothing is installed.
constexpr uint8_t kNoSink = 0xff;
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

// Returns a copy, so the sink stays alive while the caller uses it after the lock is released,
// even if another thread uninstalls it meanwhile. It also keeps slow sink work, such as a flush,
// outside the lock.
std::shared_ptr<Sink> current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return g_sink;
}

}  // namespace

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "TRACE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      // The leading space pads the name to five characters, so the columns after it line up.
      return " INFO";
    case LogLevel::kWarn:
      return " WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return " INFO";
}

// The stamp is in local time while the file is chosen by UTC day, so near midnight a line's date
// can differ from the date in its file's name.
std::string format_line(TimePoint time, LogLevel level, std::string_view target, std::string_view message) {
  const int64_t ms = millis_since_epoch(time);
  const time_t secs = static_cast<time_t>(floor_div(ms, 1000));
  // Floored seconds keep the fraction within 0 to 999: -1 ms becomes second -1 and fraction 999.
  const int64_t frac = ms - static_cast<int64_t>(secs) * 1000;
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {} {}: {}\n", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, frac, level_text(level), target,
                     message);
}

std::string daily_file_name(std::string_view prefix, TimePoint time) {
  return file_name_for_day(prefix, utc_day_of(time));
}

// The first sink stays: a later call returns false and changes nothing.
bool install_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) return false;
  g_sink = std::move(sink);
  return true;
}

std::shared_ptr<Sink> replace_sink_for_testing(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  std::swap(g_sink, sink);
  return sink;
}

// Compares pointers, so an owner letting go of its sink cannot remove a different one installed
// since.
void uninstall_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink == sink) g_sink.reset();
}

// With no sink there is nothing to write out, which counts as success.
bool flush() {
  const auto sink = current_sink();
  return !sink || sink->flush();
}

bool enabled(LogLevel level) {
  const auto sink = current_sink();
  return sink && sink->enabled(level);
}

void record(LogLevel level, std::string_view target, std::string_view message) {
  const auto sink = current_sink();
  if (sink && sink->enabled(level)) sink->record(level, target, message);
}

// ---- FileSink ----

struct FileSink::Shared {
  // Lines queued and not yet taken by the writer.
  std::atomic<size_t> queued{0};
};

namespace {

// The writer thread's state: the current day's file.
class DailyFile {
 public:
  DailyFile(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;
  DailyFile(DailyFile&& other) noexcept
      : dir_(std::move(other.dir_)), prefix_(std::move(other.prefix_)), day_(other.day_), file_(other.file_) {
    // The handle has one owner; left set here, it would be closed a second time by the moved-from
    // object's destructor.
    other.file_ = nullptr;
  }
  ~DailyFile() {
    if (file_) std::fclose(file_);
  }

  // Opens the file of `day` (creating the folder when missing); the error
  // text when that fails.
  std::optional<std::string> open(int64_t day) {
    // The handle is tested as well as the day, because day_ starts at 0, itself a valid day.
    if (file_ && day == day_) return std::nullopt;
    if (file_) {
      std::fclose(file_);
      // Cleared before anything below can fail, so a failed open leaves no dangling handle and the
      // next line tries again.
      file_ = nullptr;
    }
    // The log names the user's files and folders: it is the user's alone.
    if (auto created = main::create_private_dirs(dir_); !created.ok()) return created.error();
    const std::filesystem::path path = dir_ / file_name_for_day(prefix_, day);
    const int fd = open_private_for_append(path);
    if (fd < 0) return quillon::IoError::last_os_error().to_string();
    file_ = ::fdopen(fd, "a");
    if (!file_) {
      // Read before the close, which may overwrite errno.
      const quillon::IoError error = quillon::IoError::last_os_error();
      ::close(fd);
      return error.to_string();
    }
    day_ = day;
    return std::nullopt;
  }

  // A line of a day whose file cannot be opened is lost; the next line
  // tries again.
  void write(int64_t day, const std::string& line) {
    // A returned value is the error text, so true here means the open failed.
    if (open(day)) return;
    std::fwrite(line.data(), 1, line.size(), file_);
  }

  void flush() {
    if (file_) std::fflush(file_);
  }

 private:
  std::filesystem::path dir_;
  std::string prefix_;
  int64_t day_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace

quillon::Result<std::shared_ptr<FileSink>, std::string> FileSink::open(std::filesystem::path dir, std::string prefix,
                                                                       LogLevel level, Clock clock, size_t capacity) {
  // Opened on the calling thread, so a bad folder or file is reported to the caller before a
  // writer exists.
  DailyFile file(std::move(dir), std::move(prefix));
  if (auto err = file.open(utc_day_of(clock()))) return quillon::Err(std::move(*err));

  // The channel itself has no limit; the shared count checked in `enqueue` keeps the bound.
  auto [tx, rx] = quillon::unbounded_channel<Item>();
  auto shared = std::make_shared<Shared>();
  auto spawned = quillon::spawn_thread(
      "log-writer", [rx = std::move(rx), shared, file = std::move(file)]() mutable {
        bool stopping = false;
        // False after the stop request.
        auto handle = [&](Item item) {
          shared->queued.fetch_sub(1, std::memory_order_relaxed);
          if (item.done) {
            // Flushed before answering, so the requester learns of it only after the lines taken
            // earlier have left the stdio buffer.
            file.flush();
            item.done.send(true);
            stopping = item.stop;
          } else {
            file.write(item.utc_day, item.line);
          }
          return !stopping;
        };
        while (auto item = rx.recv()) {
          if (!handle(std::move(*item))) return;
          // Write out a burst before flushing once.
          for (auto more = rx.try_recv(); more.status == quillon::RecvStatus::kOk; more = rx.try_recv()) {
            if (!handle(std::move(*more.value))) return;
          }
          file.flush();
        }
      });
  if (!spawned.ok()) return quillon::Err(spawned.error().to_string());
  std::shared_ptr<FileSink> sink(new FileSink(level, std::move(clock), capacity, std::move(tx), std::move(shared)));
  sink->writer_ = std::move(spawned).value();
  return sink;
}

FileSink::FileSink(LogLevel level, Clock clock, size_t capacity, quillon::Sender<Item> tx,
                   std::shared_ptr<Shared> shared)
    : level_(level), clock_(std::move(clock)), capacity_(capacity), tx_(std::move(tx)), shared_(std::move(shared)) {}

FileSink::~FileSink() { close(); }

// Can be called repeatedly: after the first call the thread is joined or detached and no longer
// joinable. The wait is limited to a second so that a stalled disk cannot hang the exit. A writer
// left detached owns its file and shares the count, so it does not depend on this object.
void FileSink::close() {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  if (!writer_.joinable()) return;
  auto [done_tx, done_rx] = quillon::bounded_channel<bool>(1);
  Item request;
  request.done = done_tx;
  request.stop = true;
  // Past the queue's bound: without it the writer would never end.
  shared_->queued.fetch_add(1, std::memory_order_relaxed);
  const bool sent = tx_.send(std::move(request));
  done_tx.reset();
  if (sent && done_rx.recv_timeout(std::chrono::seconds(1)).status == quillon::RecvStatus::kOk) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

// Reserves a place first and gives it back on refusal, so two threads cannot both take the last
// one. With a capacity of 2 and two items queued, fetch_add returns 2, the count goes back down
// and the item is refused.
bool FileSink::enqueue(Item item) {
  if (shared_->queued.fetch_add(1, std::memory_order_relaxed) >= capacity_) {
    shared_->queued.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (!tx_.send(std::move(item))) {
    shared_->queued.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void FileSink::record(LogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // One clock reading serves both the day and the stamp, so they cannot fall on either side of
  // midnight.
  const TimePoint now = clock_();
  Item item;
  item.utc_day = utc_day_of(now);
  item.line = format_line(now, level, target, message);
  if (!enqueue(std::move(item))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

// A flush request needs a place in the queue like a line does. It retries every millisecond for
// about 100 ms while refused, then waits up to a second for the answer; false means either wait
// ran out or the request went unanswered.
bool FileSink::flush() {
  const auto room_deadline = std::chrono::steady_clock::now() + milliseconds(100);
  auto [done_tx, done_rx] = quillon::bounded_channel<bool>(1);
  for (;;) {
    // Built anew each round, since the previous one was moved into `enqueue`.
    Item request;
    request.done = done_tx;
    if (enqueue(std::move(request))) break;
    if (std::chrono::steady_clock::now() >= room_deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  done_tx.reset();
  return done_rx.recv_timeout(seconds(1)).status == quillon::RecvStatus::kOk;
}

}  // namespace logging

namespace main {

// Case is ignored but nothing is trimmed: "WARN" gives kWarn, while "warning" and an empty string
// fall through to kInfo.
LogLevel parse_log_level(std::string_view level) {
  // Full lower-casing could only map non-ASCII letters onto ASCII ones that
  // none of the five names contains (KELVIN SIGN to k), so ASCII
  // lower-casing compares the same.
  std::string lower(level);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return LogLevel::kTrace;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

// Panics when the file cannot be opened or a sink is already installed, so it can succeed only
// once while its sink stays in place.
logging::LogWriterGuard init_logging(LogLevel level, std::string_view file) {
  auto sink = logging::FileSink::open(std::filesystem::path(kLogDir), std::string(file), level);
  if (!sink.ok()) quillon::panic("initializing rolling file appender failed: " + sink.error());
  if (!logging::install_sink(*sink)) quillon::panic("Setting default subscriber failed");
  return logging::LogWriterGuard(std::move(sink).value());
}

}  // namespace main
}  // namespace nimbat
