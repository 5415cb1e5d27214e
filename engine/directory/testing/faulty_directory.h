// FaultyDirectory: a directory for tests that fails on demand.
//
// Every fallible write operation (creating a file, writing, flushing or
// finishing it, writing a file atomically, syncing the folder) counts as one
// step. Arm it with fail_at(n): step n fails with an I/O error (or the OS
// error of the plan, ENOSPC for a full disk), and with `persistent` every
// step after it too. Copies (the index clones its
// directory freely) share the plan, so a fault fires wherever the engine
// happens to be.
//
// Test-only; thread safety: steps may be counted from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/directory/directory.h"

namespace quillon::testing_util {

class FaultyDirectory final : public ForwardingDirectory {
 public:
  struct Plan {
    // Steps taken so far.
    std::atomic<int64_t> steps{0};
    // The step that fails (1-based); 0: none.
    std::atomic<int64_t> fail_at{0};
    std::atomic<bool> persistent{false};
    // Faults fired so far.
    std::atomic<int64_t> fired{0};
    // The OS error a fault reports (ENOSPC for a full disk); 0: an I/O
    // error of kind other naming the step.
    std::atomic<int> os_error{0};
  };

  explicit FaultyDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Plan> plan = std::make_shared<Plan>())
      : ForwardingDirectory(std::move(inner)), plan_(std::move(plan)) {}

  const std::shared_ptr<Plan>& plan() const { return plan_; }
  // Counting starts again; step n (from now) fails.
  void fail_at(int64_t n, bool persistent) const;
  void disarm() const { plan_->fail_at = 0; }

  std::unique_ptr<Directory> box_clone() const override;
  Result<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) override;
  Result<void, IoError> atomic_write(const std::filesystem::path& path, std::span<const uint8_t> bytes) override;
  Result<void, IoError> sync_directory() const override;

  // Counts one step; the error when it is a failing one.
  static Result<void, IoError> step(Plan& plan);

 private:
  std::shared_ptr<Plan> plan_;
};

}  // namespace quillon::testing_util
