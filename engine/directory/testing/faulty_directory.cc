/*
 * Wraps another directory so that its write operations can be made to fail at a chosen step. Each
 * of them first passes through one counter and reaches the wrapped object only if no fault fires.
 * Writers and clones hold the same plan, so a single count runs across them all.
 */
#include "engine/directory/testing/faulty_directory.h"

namespace quillon::testing_util {

namespace {

class FaultyWrite final : public TerminatingWrite {
 public:
  FaultyWrite(std::unique_ptr<TerminatingWrite> inner, std::shared_ptr<FaultyDirectory::Plan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Result<size_t, IoError> write(std::span<const uint8_t> bytes) override {
    QUILLON_TRY(FaultyDirectory::step(*plan_));
    return inner_->write(bytes);
  }
  Result<void, IoError> flush() override {
    QUILLON_TRY(FaultyDirectory::step(*plan_));
    return inner_->flush();
  }
  Result<void, IoError> terminate_ref() override {
    QUILLON_TRY(FaultyDirectory::step(*plan_));
    return inner_->terminate_ref();
  }

 private:
  std::unique_ptr<TerminatingWrite> inner_;
  std::shared_ptr<FaultyDirectory::Plan> plan_;
};

}  // namespace

Result<void, IoError> FaultyDirectory::step(Plan& plan) {
  const int64_t n = ++plan.steps;
  const int64_t target = plan.fail_at.load();
  // With a target of 3, steps 1 and 2 pass and step 3 fails; step 4 passes again unless the plan
  // is persistent.
  if (target <= 0 || n < target) return {};
  if (n > target && !plan.persistent.load()) return {};
  ++plan.fired;
  if (const int code = plan.os_error.load(); code != 0) return IoError::from_os(code);
  return IoError(IoErrorKind::kOther, "injected fault at step " + std::to_string(n));
}

void FaultyDirectory::fail_at(int64_t n, bool persistent) const {
  plan_->persistent = persistent;
  plan_->fired = 0;
  plan_->steps = 0;
  // Stored last, so the new target is never compared with the count left from before.
  plan_->fail_at = n;
}

std::unique_ptr<Directory> FaultyDirectory::box_clone() const {
  return std::make_unique<FaultyDirectory>(inner().box_clone(), plan_);
}

Result<WritePtr, OpenWriteError> FaultyDirectory::open_write(const std::filesystem::path& path) {
  if (auto fault = step(*plan_); !fault.ok()) return OpenWriteError::io_error(share(std::move(fault).error()), path);
  QUILLON_TRY_ASSIGN(WritePtr write, ForwardingDirectory::open_write(path));
  // The new writer is unwrapped and buffered afresh, with the faulty layer below the buffer. A
  // step is therefore a write that leaves the buffer, not each small write_all() of the caller.
  auto inner = write.into_inner();
  if (!inner.ok()) return OpenWriteError::io_error(share(std::move(inner).error()), path);
  return WritePtr(std::make_unique<FaultyWrite>(std::move(inner).value(), plan_));
}

Result<void, IoError> FaultyDirectory::atomic_write(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  QUILLON_TRY(step(*plan_));
  return ForwardingDirectory::atomic_write(path, bytes);
}

Result<void, IoError> FaultyDirectory::sync_directory() const {
  QUILLON_TRY(step(*plan_));
  return ForwardingDirectory::sync_directory();
}

}  // namespace quillon::testing_util
