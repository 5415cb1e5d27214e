#include "src/main/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"
#include "engine/common/thread.h"

// Raisers with external linkage, kept out of line, so that the program's
// exported symbols name them in a stack trace.
namespace nimbat::main::crash_test {

[[gnu::noinline]] void raise_panic() { quillon::panic("broken on purpose"); }

[[gnu::noinline]] void raise_out_of_range() {
  std::vector<int> empty;
  (void)empty.at(3);
}

[[gnu::noinline]] void raise_int() { throw 42; }

[[gnu::noinline]] void throw_runtime_error() { throw std::runtime_error("escaped a noexcept function"); }

[[gnu::noinline]] void raise_in_noexcept() noexcept {
  // The exception leaves a noexcept function: std::terminate, with the
  // stack unwound no further than here.
  throw_runtime_error();
}

[[gnu::noinline]] void terminate_directly() { std::terminate(); }

}  // namespace nimbat::main::crash_test

namespace nimbat::main {
namespace {

using quillon::testing_util::read_file;
using quillon::testing_util::TempFolder;

// The lines of `text`, each without its line feed (a final line feed ends
// the last line).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(CrashReportTest, Layout) {
  struct Case {
    std::string thread;
    std::optional<std::source_location> location;
    std::optional<std::string> payload;
    std::string expected;
  };
  const auto here = std::source_location::current();
  const std::string where = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                            std::to_string(here.column());
  const std::vector<Case> cases = {
      {"main", here, "Failed to load configuration, please check config file: missing field `log`",
       "===== PANIC @ 1741046400 (thread: main) =====\n"
       "location: " + where + "\n"
       "message : panicked at " + where + ":\n"
       "Failed to load configuration, please check config file: missing field `log`\n"
       "--- backtrace ---\n"
       "   0: frame a\n   1: frame b\n"
       "==================\n\n"},
      {"<unnamed>", here, std::nullopt,
       "===== PANIC @ 1741046400 (thread: <unnamed>) =====\n"
       "location: " + where + "\n"
       "message : panicked at " + where + "\n"
       "--- backtrace ---\n"
       "   0: frame a\n   1: frame b\n"
       "==================\n\n"},
      {"worker", std::nullopt, "boom",
       "===== PANIC @ 1741046400 (thread: worker) =====\n"
       "location: <unknown>\n"
       "message : panicked at <unknown>:\nboom\n"
       "--- backtrace ---\n"
       "   0: frame a\n   1: frame b\n"
       "==================\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_crash_report(1741046400, c.thread, c.location, c.payload, "   0: frame a\n   1: frame b"),
              c.expected);
  }
}

TEST(CrashReportTest, ErrorBoxText) {
  EXPECT_EQ(error_box_text("./logs/crash.log"),
            "程序发生未处理错误，堆栈已写入：\n./logs/crash.log\n\n请把该文件反馈给开发者。");
}

TEST(CrashReportTest, BacktraceHasNumberedFrames) {
  const std::string trace = capture_backtrace();
  EXPECT_EQ(trace.substr(0, 6), "   0: ");
  EXPECT_NE(trace.find("\n   1: "), std::string::npos);
  EXPECT_NE(trace.back(), '\n');
}

// Installs a hook that reports into a folder and records the boxes shown.
class CrashReportHookTest : public testing::Test {
 protected:
  void SetUp() override {
    quillon::set_panic_hook([this](const quillon::PanicReport& report) {
      report_panic(log_dir_, report, [this](const std::string& title, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_.emplace_back(title, text);
      });
    });
  }
  void TearDown() override { quillon::set_panic_hook(nullptr); }

  std::vector<std::pair<std::string, std::string>> boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }

  TempFolder dir_;
  std::string log_dir_ = (dir_.path() / "logs").string();
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> boxes_;
};

TEST_F(CrashReportHookTest, PanicsOnNamedAndUnnamedThreadsAppendReports) {
  int panic_line = 0;
  auto named = quillon::spawn_thread("index-update", [&] {
    panic_line = __LINE__ + 1;
    quillon::panic("初始化索引管理器失败: 权限不足");
  });
  ASSERT_TRUE(named.ok());
  EXPECT_FALSE(named->join());
  auto unnamed = quillon::spawn_thread("", [] { quillon::panic("second"); });
  ASSERT_TRUE(unnamed.ok());
  EXPECT_FALSE(unnamed->join());

  const std::string path = log_dir_ + "/crash.log";
  // The reports name the user's files: they are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::vector<std::string> lines = split_lines(read_file(path));
  const std::string where_prefix = std::string(__FILE__) + ":" + std::to_string(panic_line) + ":";

  // Each report: header, location, message (with the payload on the next
  // line), the backtrace marker, numbered frames, the closing line and an
  // empty line.
  size_t i = 0;
  struct Expected {
    std::string thread;
    std::string payload;
    bool check_location;
  };
  for (const Expected& report : {Expected{"index-update", "初始化索引管理器失败: 权限不足", true},
                                 Expected{"<unnamed>", "second", false}}) {
    SCOPED_TRACE(report.thread);
    ASSERT_LT(i + 7, lines.size());
    const std::string& header = lines[i++];
    ASSERT_EQ(header.rfind("===== PANIC @ ", 0), 0u) << header;
    const std::string tail = " (thread: " + report.thread + ") =====";
    ASSERT_GT(header.size(), tail.size());
    EXPECT_EQ(header.substr(header.size() - tail.size()), tail);
    const std::string seconds = header.substr(14, header.size() - tail.size() - 14);
    EXPECT_FALSE(seconds.empty());
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;

    const std::string& location = lines[i++];
    ASSERT_EQ(location.rfind("location: ", 0), 0u);
    const std::string where = location.substr(10);
    if (report.check_location) {
      EXPECT_EQ(where.rfind(where_prefix, 0), 0u) << where;
    }
    EXPECT_EQ(lines[i++], "message : panicked at " + where + ":");
    EXPECT_EQ(lines[i++], report.payload);
    EXPECT_EQ(lines[i++], "--- backtrace ---");
    size_t frames = 0;
    while (i < lines.size() && lines[i].rfind("   ", 0) == 0 && lines[i].find(": ") != std::string::npos) {
      EXPECT_EQ(lines[i].substr(0, 4), std::string(4 - std::to_string(frames).size(), ' ') + std::to_string(frames));
      ++frames;
      ++i;
    }
    EXPECT_GT(frames, 1u);
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i++], "==================");
    EXPECT_EQ(lines[i++], "");
  }
  EXPECT_EQ(i, lines.size());

  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, "Nimbat-AI 程序错误");
  EXPECT_EQ(shown[0].second, error_box_text(path));
}

// A function that raises, the name the report must give it and the text of
// what it raised.
struct Raiser {
  void (*raise)();
  std::string function;
  std::string message;
};

// The backtrace section of the one report in `text`.
std::string backtrace_of(const std::string& text) {
  const size_t start = text.find("--- backtrace ---\n");
  const size_t end = text.find("\n==================\n");
  if (start == std::string::npos || end == std::string::npos || end < start) return {};
  return text.substr(start, end - start);
}

// The reports name the function that raised the panic or threw the
// exception, which the stack of the thread helper that caught it no longer
// holds.
TEST_F(CrashReportHookTest, TheBacktraceIsTheRaisersStack) {
  const std::vector<Raiser> cases = {
      {crash_test::raise_panic, "nimbat::main::crash_test::raise_panic()", "broken on purpose"},
      {crash_test::raise_out_of_range, "nimbat::main::crash_test::raise_out_of_range()", "vector::_M_range_check"},
      {crash_test::raise_int, "nimbat::main::crash_test::raise_int()", "unknown exception"},
  };
  for (const Raiser& c : cases) {
    SCOPED_TRACE(c.function);
    std::filesystem::remove_all(log_dir_);
    auto thread = quillon::spawn_thread("raiser", [&] { c.raise(); });
    ASSERT_TRUE(thread.ok());
    EXPECT_FALSE(thread->join());
    const std::string text = read_file(log_dir_ + "/crash.log");
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    const std::string trace = backtrace_of(text);
    const size_t raiser = trace.find(c.function);
    EXPECT_NE(raiser, std::string::npos) << trace;
    // Innermost first: the raiser comes before the thread helper's frames.
    const size_t helper = trace.find("quillon::run_guarded");
    EXPECT_TRUE(helper == std::string::npos || raiser < helper) << trace;
  }
}

// What escapes every handler ends in std::terminate, which the hook's
// terminate handler reports, with the stack that raised it, before it
// aborts.
TEST(CrashReportTerminateTest, TerminationIsReportedWithTheRaisersStack) {
  // The child is forked, so that it reports into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::vector<Raiser> cases = {
      {crash_test::raise_in_noexcept, "nimbat::main::crash_test::raise_in_noexcept()", "escaped a noexcept function"},
      {crash_test::terminate_directly, "nimbat::main::crash_test::terminate_directly()",
       "terminate called without an active exception"},
  };
  for (const Raiser& c : cases) {
    SCOPED_TRACE(c.function);
    TempFolder dir;
    const std::string log_dir = (dir.path() / "logs").string();
    EXPECT_DEATH(
        {
          install_terminate_handler(log_dir, [](const std::string&, const std::string&) {});
          c.raise();
        },
        "");
    const std::string text = read_file(log_dir + "/crash.log");
    EXPECT_EQ(text.rfind("===== PANIC @ ", 0), 0u) << text;
    EXPECT_NE(text.find("message : panicked at <unknown>:\n" + c.message + "\n"), std::string::npos) << text;
    EXPECT_NE(backtrace_of(text).find(c.function), std::string::npos) << text;
  }
}

TEST_F(CrashReportHookTest, BoxIsShownEvenWhenTheReportCannotBeWritten) {
  quillon::testing_util::write_file(dir_.path() / "blocker", "x");
  log_dir_ = (dir_.path() / "blocker" / "logs").string();
  auto thread = quillon::spawn_thread("w", [] { quillon::panic("lost"); });
  ASSERT_TRUE(thread.ok());
  thread->join();
  const auto shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, error_box_text(log_dir_ + "/crash.log"));
  EXPECT_EQ(read_file(dir_.path() / "blocker"), "x");
}

}  // namespace
}  // namespace nimbat::main
