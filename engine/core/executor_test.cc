/*
 * Runs Executor::map on the calling thread and on pools, and checks result order, errors,
 * exceptions, thread names and nested calls. Tests of shared behaviour loop over both_kinds(); the
 * others build the executor whose scheduling they depend on. Sleeps and waits make jobs overlap or
 * finish out of order, and state that several workers touch is atomic or guarded by a mutex.
 */
#include "engine/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/panic.h"
#include "engine/common/thread.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// The name labels failures through SCOPED_TRACE, since both kinds run through the same test body.
struct ExecutorCase {
  const char* name;
  Executor executor;
};

// Each call starts a new pool. A range-for over the result keeps the vector, and with it the pool,
// alive until the loop ends.
std::vector<ExecutorCase> both_kinds() {
  return {{"single thread", Executor::single_thread()},
          {"pool of 4", Executor::multi_thread(4, "executor-test-").value()}};
}

// Item i has the value i, so a function can pick its behaviour by position from the item alone.
std::vector<int> iota_items(int n) {
  std::vector<int> items(n);
  std::iota(items.begin(), items.end(), 0);
  return items;
}

TEST(ExecutorTest, Kinds) {
  EXPECT_EQ(Executor::single_thread().kind(), Executor::Kind::kSingleThread);
  // Even one worker counts as a pool: kind() looks at whether a pool exists, not at its size.
  auto pool = Executor::multi_thread(1, "executor-test-");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool->kind(), Executor::Kind::kThreadPool);
}

TEST(ExecutorTest, EmptyListGivesEmptyList) {
  for (const ExecutorCase& c : both_kinds()) {
    SCOPED_TRACE(c.name);
    // A plain bool is enough even for the pool, because with no items no job is submitted and
    // nothing writes it.
    bool called = false;
    auto result = c.executor.map(
        [&called](int) -> Result<int> {
          called = true;
          return 0;
        },
        std::vector<int>{});
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->empty());
    EXPECT_FALSE(called);
  }
}

TEST(ExecutorTest, ResultsComeBackInItemOrderWhenEarlierItemsFinishLast) {
  for (const ExecutorCase& c : both_kinds()) {
    SCOPED_TRACE(c.name);
    auto result = c.executor.map(
        [](int i) -> Result<std::string> {
          // Item 0 sleeps 30 ms and item 9 only 3 ms. Of the first four on the pool, item 3 (21
          // ms) tends to finish first, so the order has to come from the index sent with each
          // result, not from arrival.
          std::this_thread::sleep_for(std::chrono::milliseconds(3 * (10 - i)));
          return "item " + std::to_string(i);
        },
        iota_items(10));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ((*result)[i], "item " + std::to_string(i));
  }
}

// A unique_ptr cannot be copied, so this compiles only while map moves items into the function and
// values out of it, in both branches.
TEST(ExecutorTest, MoveOnlyItemsAndValues) {
  for (const ExecutorCase& c : both_kinds()) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<int>> items;
    for (int i = 0; i < 6; ++i) items.push_back(std::make_unique<int>(i));
    auto result = c.executor.map(
        [](std::unique_ptr<int> item) -> Result<std::unique_ptr<int>> {
          *item *= 10;
          return item;
        },
        std::move(items));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(*(*result)[i], i * 10);
  }
}

TEST(ExecutorTest, SingleThreadRunsInOrderOnCallerAndStopsAtFirstError) {
  const std::string caller = current_thread_name();
  std::vector<int> seen;
  auto result = Executor::single_thread().map(
      [&](int i) -> Result<int> {
        EXPECT_EQ(current_thread_name(), caller);
        // No lock is needed: the function runs on the calling thread, as the name check above
        // confirms.
        seen.push_back(i);
        if (i == 3) return QuillonError::field_not_found("third");
        // Must not be reached. The map ends at item 3, so the error is "third" and seen stops at
        // 3.
        if (i == 5) return QuillonError::field_not_found("fifth");
        return i;
      },
      iota_items(8));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), QuillonError::Kind::kFieldNotFound);
  EXPECT_EQ(*result.error().text(), "third");
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ExecutorTest, PoolReturnsTheErrorOnlyAfterEveryJobHasFinished) {
  auto executor = Executor::multi_thread(4, "executor-test-").value();
  std::atomic<int> finished{0};
  // Item 0 fails at once while the others are still sleeping; the map must
  // still wait for them, since they use its frame.
  auto result = executor.map(
      [&finished](int i) -> Result<int> {
        if (i == 0) {
          // Item 0 counts itself before returning its error, so the full count is 10, not 9.
          ++finished;
          return QuillonError::field_not_found("missing");
        }
        std::this_thread::sleep_for(20ms);
        ++finished;
        return i;
      },
      iota_items(10));
  // Nine sleeping jobs on four workers need several rounds of 20 ms, so a map that returned at the
  // first error would show a smaller count here.
  EXPECT_EQ(finished.load(), 10);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), QuillonError::Kind::kFieldNotFound);
  EXPECT_EQ(*result.error().text(), "missing");
}

TEST(ExecutorTest, PoolThreadsAreNamedPrefixAndNumber) {
  auto executor = Executor::multi_thread(2, "quillon-warm-");
  ASSERT_TRUE(executor.ok());
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::string> names;
  // Each job waits for the other, so the two jobs must run on two workers.
  auto result = executor->map(
      [&](int) -> Result<std::string> {
        std::unique_lock<std::mutex> lock(mutex);
        names.insert(current_thread_name());
        ++arrived;
        cv.notify_all();
        // Waiting releases the mutex, which lets the second job in. If only one worker ran, the
        // wait would end after 30 s and names would hold a single entry, so the test would fail
        // instead of hanging.
        cv.wait_for(lock, 30s, [&] { return arrived == 2; });
        return current_thread_name();
      },
      iota_items(2));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(names, (std::set<std::string>{"quillon-warm-0", "quillon-warm-1"}));
}

TEST(ExecutorTest, PanicReachesTheCaller) {
  for (const ExecutorCase& c : both_kinds()) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished{0};
    try {
      (void)c.executor.map(
          [&finished](int i) -> Result<int> {
            if (i == 2) {
              ++finished;
              // On the pool, the job wrapper in run_scope stores this exception and rethrows it
              // after the wait, before map has read a single result from the channel.
              panic("boom");
            }
            // In the pool a plain error arriving first must not hide the panic.
            if (i == 4) {
              ++finished;
              return QuillonError::field_not_found("ignored");
            }
            // Keeps other jobs busy after item 2 has thrown, so a rethrow that did not wait for
            // them would show in the count below.
            std::this_thread::sleep_for(10ms);
            ++finished;
            return i;
          },
          iota_items(6));
      ADD_FAILURE() << "map returned instead of throwing";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), "boom");
    }
    // On the calling thread the exception leaves the loop at item 2 with only three items counted,
    // so the full count applies to the pool alone.
    if (c.executor.kind() == Executor::Kind::kThreadPool) {
      EXPECT_EQ(finished.load(), 6) << "the panic must arrive after every job finished";
    }
  }
}

TEST(ExecutorTest, ForeignExceptionKeepsItsType) {
  for (const ExecutorCase& c : both_kinds()) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((void)c.executor.map(
                     [](int i) -> Result<int> {
                       // On the pool this crosses threads as an exception_ptr, which keeps the
                       // thrown type; wrapping it in another exception on the way would fail the
                       // test.
                       if (i == 4) throw std::runtime_error("bad");
                       return i;
                     },
                     iota_items(5)),
                 std::runtime_error);
  }
}

TEST(ExecutorTest, PoolSurvivesWhileACopyRemains) {
  // optional is used because Executor has no default constructor, and the copy must outlive the
  // block that creates the original.
  std::optional<Executor> copy;
  {
    Executor original = Executor::multi_thread(2, "executor-copy-").value();
    // The copy shares the pool pointer, so destroying original at the end of the block does not
    // stop the workers.
    copy = original;
  }
  auto result = copy->map(
      [](int i) -> Result<std::string> { return current_thread_name() + ":" + std::to_string(i); },
      iota_items(1));
  ASSERT_TRUE(result.ok());
  // Only the prefix is compared, since either of the two workers may take the job.
  EXPECT_EQ((*result)[0].rfind("executor-copy-", 0), 0u) << (*result)[0];
}

TEST(ExecutorTest, MapFromOwnWorkerRunsInlineInsteadOfDeadlocking) {
  // One worker is the strictest case: inner jobs queued behind the outer job would have no other
  // thread to run them.
  Executor executor = Executor::multi_thread(1, "executor-nested-").value();
  auto [tx, rx] = unbounded_channel<Result<std::vector<std::vector<std::string>>>>();
  // The outer map runs on its own thread so that a deadlock shows as a
  // failure instead of a hung test.
  auto outer = spawn_thread("executor-outer", [executor, tx = tx] {
    tx.send(executor.map(
        [&executor](int i) -> Result<std::vector<std::string>> {
          // Outer item 1 gives 10, 11 and 12, so each inner result shows which outer item it
          // belongs to.
          std::vector<int> inner_items{i * 10, i * 10 + 1, i * 10 + 2};
          return executor.map(
              [](int j) -> Result<std::string> {
                return std::to_string(j) + "@" + current_thread_name();
              },
              std::move(inner_items));
        },
        iota_items(2)));
  });
  ASSERT_TRUE(outer.ok());
  // Leaves the sender held by the outer thread as the only one, so the channel can close if that
  // thread ends without sending.
  tx.reset();
  auto received = rx.recv_timeout(60s);
  if (received.status == RecvStatus::kTimeout) {
    ADD_FAILURE() << "map called from the pool's only worker deadlocked";
    std::abort();  // the stuck worker would block the pool's destructor forever
  }
  ASSERT_EQ(received.status, RecvStatus::kOk);
  EXPECT_TRUE(outer.value().join());
  const auto& result = *received.value;
  ASSERT_TRUE(result.ok());
  // Each entry names worker 0, which shows that the inner items ran on the worker that made the
  // nested call.
  const std::vector<std::vector<std::string>> expected{
      {"0@executor-nested-0", "1@executor-nested-0", "2@executor-nested-0"},
      {"10@executor-nested-0", "11@executor-nested-0", "12@executor-nested-0"}};
  EXPECT_EQ(*result, expected);
}

TEST(ExecutorTest, NestedMapErrorsAndPanicsReachTheOuterCaller) {
  Executor executor = Executor::multi_thread(1, "executor-nested-").value();
  // The inner map returns its error as an ordinary Result, which becomes the result of the outer
  // item and then travels through the outer map's own error path.
  auto failing = executor.map(
      [&executor](int) -> Result<std::vector<int>> {
        return executor.map(
            [](int j) -> Result<int> {
              if (j == 1) return QuillonError::field_not_found("inner");
              return j;
            },
            iota_items(3));
      },
      iota_items(1));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(*failing.error().text(), "inner");

  // The panic is caught and rethrown twice: by the inline loop of the inner run_scope, then by the
  // outer job's wrapper, which hands it to the test thread. Its type and message must survive
  // both.
  try {
    (void)executor.map(
        [&executor](int) -> Result<std::vector<int>> {
          return executor.map(
              [](int j) -> Result<int> {
                if (j == 2) panic("inner boom");
                return j;
              },
              iota_items(3));
        },
        iota_items(1));
    ADD_FAILURE() << "map returned instead of throwing";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "inner boom");
  }
}

}  // namespace
}  // namespace quillon
