/*
 * Covers the ways a FutureResult can end: a value or error sent, a promise destroyed unsent, a
 * failure known from the start, and a future dropped before the send.
 */
#include "engine/future_result/future_result.h"

#include <gtest/gtest.h>

#include "engine/common/thread.h"

namespace quillon {
namespace {

TEST(FutureResultTest, DeliversTheValueSentFromAnotherThread) {
  auto [future, promise] = FutureResult<int>::create("dropped");
  auto t = spawn_thread("worker", [p = std::move(promise)]() mutable { p.send(42); });
  // wait() blocks until the worker has sent, so the join can come afterwards.
  const Result<int> r = std::move(future).wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
  t.value().join();
}

TEST(FutureResultTest, DeliversAnErrorSentAsTheResult) {
  auto [future, promise] = FutureResult<int>::create("dropped");
  // The channel has room for one result, so sending before wait() works on a single thread.
  promise.send(QuillonError::field_not_found("f"));
  EXPECT_EQ(std::move(future).wait().error().kind(), QuillonError::Kind::kFieldNotFound);
}

TEST(FutureResultTest, DroppedPromiseGivesSystemErrorWithTheMessage) {
  auto [future, promise] = FutureResult<void>::create("One of the callback panicked.");
  { auto gone = std::move(promise); }
  // The promise died with the inner scope, so recv() yields nothing and wait() builds the error
  // from the stored message.
  const Result<void> r = std::move(future).wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
}

TEST(FutureResultTest, AlreadyFailedReturnsItsError) {
  FutureResult<int> f(QuillonError::internal_error("x"));
  EXPECT_EQ(std::move(f).wait().error().to_string(), "Internal error: 'x'");
}

TEST(FutureResultTest, SendingAfterTheFutureIsGoneIsHarmless) {
  auto [future, promise] = FutureResult<int>::create("dropped");
  { auto gone = std::move(future); }
  promise.send(1);
}

}  // namespace
}  // namespace quillon
