/*
 * Exercises the log from level parsing and line text up to the file writer and the process-wide
 * sink. Tests that write lines give FileSink a clock of their own, so the file names are known
 * beforehand, and read the files back after a flush or a close, because another thread does the
 * writing. Tests that swap the process-wide sink keep the previous one and put it back at the end.
 */
#include "src/main/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "engine/common/testing/test_util.h"

namespace nimbat {
namespace {

using logging::TimePoint;
using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;
using namespace std::chrono_literals;

// 2025-03-04 00:00:00 UTC.
constexpr int64_t kMarch4 = 1741046400;

// Negative seconds lie before 1970: -1 is 1969-12-31 23:59:59.
TimePoint utc(int64_t seconds, int64_t millis = 0) {
  return TimePoint(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// Sets the local time zone for one test.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new TZ.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Two of these may be alive at once, as in LineLayout: they are destroyed in reverse order, so
  // the inner one returns to "UTC0" before the outer one undoes that.
  ~ScopedTimeZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(LoggingTest, ParseLogLevel) {
  // "Warning" shows that the whole word must match, not just its start. "warn " is the telling
  // case for blanks: trimmed, it would give kWarn, while " info" gives kInfo either way.
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {"trace", LogLevel::kTrace}, {"DEBUG", LogLevel::kDebug}, {"info", LogLevel::kInfo},
      {"WARN", LogLevel::kWarn},   {"Warn", LogLevel::kWarn},   {"eRRoR", LogLevel::kError},
      {"Warning", LogLevel::kInfo}, {"", LogLevel::kInfo},      {" info", LogLevel::kInfo},
      {"warn ", LogLevel::kInfo},  {"off", LogLevel::kInfo},
  };
  for (const auto& [text, level] : cases) {
    EXPECT_EQ(main::parse_log_level(text), level) << "'" << text << "'";
  }
}

TEST(LoggingTest, LineLayout) {
  ScopedTimeZone tz("UTC0");
  // 33302 seconds after midnight UTC is 09:15:02; the 41 ms must keep their leading zero, as .041.
  const TimePoint t = utc(kMarch4 + 9 * 3600 + 15 * 60 + 2, 41);
  const std::vector<std::pair<LogLevel, std::string>> cases = {
      {LogLevel::kTrace, "2025-03-04 09:15:02.041 TRACE nimbat_search: 消息\n"},
      {LogLevel::kDebug, "2025-03-04 09:15:02.041 DEBUG nimbat_search: 消息\n"},
      {LogLevel::kInfo, "2025-03-04 09:15:02.041  INFO nimbat_search: 消息\n"},
      {LogLevel::kWarn, "2025-03-04 09:15:02.041  WARN nimbat_search: 消息\n"},
      {LogLevel::kError, "2025-03-04 09:15:02.041 ERROR nimbat_search: 消息\n"},
  };
  for (const auto& [level, line] : cases) {
    EXPECT_EQ(logging::format_line(t, level, "nimbat_search", "消息"), line);
  }
  // The time is local: the same instant an hour east of UTC.
  ScopedTimeZone east("XXX-1");
  // In a POSIX zone text the sign counts westwards, so "XXX-1" is one hour ahead of UTC and 09:15
  // becomes 10:15.
  EXPECT_EQ(logging::format_line(t, LogLevel::kWarn, "nimbat_search::watcher", "m"),
            "2025-03-04 10:15:02.041  WARN nimbat_search::watcher: m\n");
}

TEST(LoggingTest, DailyFileNamesFollowTheUtcDate) {
  struct Case {
    std::string prefix;
    TimePoint time;
    std::string name;
  };
  // The times sit on both edges of a day: 86399 s and 999 ms is its last millisecond, 86400 s the
  // next midnight. One second before 1970 needs the day rounded down; rounding towards zero would
  // name it 1970-01-01.
  const std::vector<Case> cases = {
      {"nimbat.log", utc(kMarch4, 0), "nimbat.log.2025-03-04"},
      {"nimbat.log", utc(kMarch4 + 86399, 999), "nimbat.log.2025-03-04"},
      {"nimbat.log", utc(kMarch4 + 86400, 0), "nimbat.log.2025-03-05"},
      {"", utc(kMarch4, 0), "2025-03-04"},
      {"app", utc(0, 0), "app.1970-01-01"},
      {"app", utc(-1, 0), "app.1969-12-31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::daily_file_name(c.prefix, c.time), c.name);
  }
}

TEST(LoggingTest, FileSinkRollsOverAtUtcMidnightAndFiltersByLevel) {
  ScopedTimeZone tz("XXX-8");  // local time is UTC+8
  TempFolder dir;
  const auto logs = dir.path() / "logs";
  // Milliseconds since 1970, starting at 23:59:59.999 UTC. The clock refers to this variable, so
  // it is declared before the sink and outlives it.
  std::atomic<int64_t> now_ms{(kMarch4 + 86399) * 1000 + 999};
  auto clock = [&] { return TimePoint(std::chrono::milliseconds(now_ms.load())); };
  auto sink = logging::FileSink::open(logs, "nimbat.log", LogLevel::kWarn, clock);
  ASSERT_TRUE(sink.ok()) << sink.error();
  // The folder and the first day's file exist right away.
  EXPECT_TRUE(std::filesystem::exists(logs / "nimbat.log.2025-03-04"));

  (*sink)->record(LogLevel::kInfo, "nimbat_search", "dropped: below the level");
  (*sink)->record(LogLevel::kWarn, "nimbat_search", "last of the day");
  // One millisecond later, exactly UTC midnight: the next record belongs in a new file.
  now_ms = (kMarch4 + 86400) * 1000;
  (*sink)->record(LogLevel::kError, "nimbat_search::app", "first of the next");
  (*sink)->record(LogLevel::kDebug, "nimbat_search", "dropped too");
  ASSERT_TRUE((*sink)->flush());

  // At UTC+8 the line already shows 5 March while its file is still that of 4 March: the text
  // follows local time, the name UTC.
  EXPECT_EQ(read_file(logs / "nimbat.log.2025-03-04"), "2025-03-05 07:59:59.999  WARN nimbat_search: last of the day\n");
  EXPECT_EQ(read_file(logs / "nimbat.log.2025-03-05"),
            "2025-03-05 08:00:00.000 ERROR nimbat_search::app: first of the next\n");
  EXPECT_EQ((*sink)->dropped(), 0u);
}

TEST(LoggingTest, FileSinkAppendsToAnExistingFileAndNamesByDateAloneWithoutPrefix) {
  TempFolder dir;
  quillon::testing_util::write_file(dir.path() / "2025-03-04", "earlier\n");
  // One minute past midnight UTC. No zone is set here, so the checks below leave out the local
  // time in the line.
  auto sink = logging::FileSink::open(dir.path(), "", LogLevel::kTrace, [] { return utc(kMarch4 + 60); });
  ASSERT_TRUE(sink.ok());
  (*sink)->record(LogLevel::kTrace, "t", "later");
  ASSERT_TRUE((*sink)->flush());
  const std::string text = read_file(dir.path() / "2025-03-04");
  // "earlier" and its line feed are eight bytes; finding them still in front shows that opening
  // did not truncate the file.
  EXPECT_EQ(text.substr(0, 8), "earlier\n");
  EXPECT_NE(text.find("TRACE t: later\n"), std::string::npos);
}

// The end of the log, the last thing the program does: the guard takes the
// sink out of use, what was queued is written and the writer is joined; a
// line recorded afterwards goes nowhere. The log is the user's alone.
TEST(LoggingTest, TheGuardWritesOutAndEndsTheWriter) {
  TempFolder dir;
  const auto logs = dir.path() / "logs";
  auto sink = logging::FileSink::open(logs, "p", LogLevel::kInfo, [] { return utc(kMarch4); });
  ASSERT_TRUE(sink.ok());
  // A second owner keeps the sink alive after the guard is gone, so it can still be called once
  // closed.
  std::shared_ptr<logging::FileSink> kept = *sink;
  auto previous = logging::replace_sink_for_testing(kept);
  // 1000 lines are far below the default capacity, so none is dropped for lack of room. No flush
  // follows: the guard alone must get them written.
  for (int i = 0; i < 1000; ++i) logging::info(logging::kTargetMain, "line {}", i);
  { logging::LogWriterGuard guard(std::move(sink).value()); }
  EXPECT_FALSE(logging::enabled(LogLevel::kError));
  kept->record(LogLevel::kError, "t", "too late");
  // After the close no writer is left to confirm.
  EXPECT_FALSE(kept->flush());
  logging::replace_sink_for_testing(previous);

  const std::string text = read_file(logs / "p.2025-03-04");
  // The last line queued is the one to look for: it is there only if the writer got to the end of
  // the queue.
  EXPECT_NE(text.find("nimbat_search: line 999\n"), std::string::npos);
  EXPECT_EQ(text.find("too late"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((logs / "p.2025-03-04").c_str(), &st), 0);
  // The mask leaves the permission bits and removes the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LoggingTest, FullQueueDropsNewLinesWithoutWaiting) {
  TempFolder dir;
  // A queue without room: every line is dropped, and a flush gives up after
  // its short wait for room instead of blocking.
  auto sink = logging::FileSink::open(dir.path(), "x", LogLevel::kTrace, [] { return utc(kMarch4); }, 0);
  // Opening succeeds even with no room, as the day's file is created by open and not by the first
  // line.
  ASSERT_TRUE(sink.ok());
  (*sink)->record(LogLevel::kError, "t", "a");
  (*sink)->record(LogLevel::kError, "t", "b");
  EXPECT_EQ((*sink)->dropped(), 2u);
  EXPECT_FALSE((*sink)->flush());
  EXPECT_EQ(read_file(dir.path() / "x.2025-03-04"), "");
}

TEST(LoggingTest, FileSinkReportsAFolderThatCannotBeCreated) {
  TempFolder dir;
  quillon::testing_util::write_file(dir.path() / "file", "x");
  // A regular file stands where a parent folder is needed, so creation fails whatever permissions
  // the test runs with.
  auto sink = logging::FileSink::open(dir.path() / "file" / "logs", "p", LogLevel::kInfo);
  ASSERT_FALSE(sink.ok());
  EXPECT_FALSE(sink.error().empty());
}

TEST(LoggingTest, OnlyOneProcessWideSink) {
  struct Null : logging::Sink {
    bool enabled(LogLevel) const override { return true; }
    void record(LogLevel, std::string_view, std::string_view) override { ++count; }
    int count = 0;
  };
  auto first = std::make_shared<Null>();
  // Empties the slot first, so that install_sink below succeeds whatever was installed before.
  auto previous = logging::replace_sink_for_testing(nullptr);
  EXPECT_FALSE(logging::enabled(LogLevel::kError));
  EXPECT_TRUE(logging::install_sink(first));
  EXPECT_FALSE(logging::install_sink(std::make_shared<Null>()));
  logging::info(logging::kTargetMain, "{} + {}", 1, 2);
  // The record reached the first sink, so the refused install did not replace it.
  EXPECT_EQ(first->count, 1);
  logging::replace_sink_for_testing(previous);
}

}  // namespace
}  // namespace nimbat
