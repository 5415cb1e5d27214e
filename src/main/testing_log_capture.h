// Tests only: collects the records logged while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/main/logging.h"

namespace nimbat::testing_util {

struct LoggedRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

// Puts its collector in place of the logging sink and restores the former one when destroyed, so
// nested captures must end in reverse order. A copy's destructor would restore the old sink too
// early, hence no copying.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Collector>()) { previous_ = logging::replace_sink_for_testing(sink_); }
  ~LogCapture() { logging::replace_sink_for_testing(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  std::vector<LoggedRecord> records() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->records;
  }
  // Matches the level exactly, not that level and above, and keeps the order of logging.
  std::vector<std::string> messages(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

 private:
  struct Collector : logging::Sink {
    bool enabled(LogLevel) const override { return true; }
    // The text is copied, as the views need not outlive the call.
    void record(LogLevel level, std::string_view target, std::string_view message) override {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back({level, std::string(target), std::string(message)});
    }
    mutable std::mutex mutex;
    std::vector<LoggedRecord> records;
  };
  std::shared_ptr<Collector> sink_;
  std::shared_ptr<logging::Sink> previous_;
};

}  // namespace nimbat::testing_util
