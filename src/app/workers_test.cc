#include "src/app/workers.h"

#include <gtest/gtest.h>

#include "engine/common/channel.h"
#include "engine/common/panic.h"
#include "engine/common/testing/test_util.h"

namespace nimbat::app {
namespace {

using quillon::testing_util::wait_until;

// Threads that end at once, by returning or by a panic, are joined by
// reap; one held on a channel is waited for until the deadline, which
// wait_all reports (running names it), and joined once it ends. A thread counts as ended only
// after what its body held is gone: its channel end is closed by then.
TEST(WorkerSetTest, ReapJoinsTheEndedAndWaitAllWaitsUntilItsDeadline) {
  quillon::set_panic_hook([](const quillon::PanicReport&) {});
  WorkerSet workers;
  auto [release_tx, release_rx] = quillon::unbounded_channel<int>();
  auto [answer_tx, answer_rx] = quillon::unbounded_channel<int>();
  workers.spawn("held", [rx = std::move(release_rx), tx = answer_tx]() mutable {
    rx.recv();
    tx.send(1);
  });
  workers.spawn("quick", [tx = answer_tx] { tx.send(2); });
  workers.spawn("panics", [] { quillon::panic("on purpose"); });
  answer_tx.reset();
  EXPECT_TRUE(wait_until([&] {
    workers.reap();
    return workers.size() == 1;
  }));
  EXPECT_EQ(answer_rx.recv(), 2);

  EXPECT_FALSE(workers.wait_all(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers.running(), std::vector<std::string>{"held"});

  release_tx.send(0);
  EXPECT_TRUE(workers.wait_all(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  EXPECT_EQ(workers.size(), 0u);
  EXPECT_TRUE(workers.running().empty());
  EXPECT_EQ(answer_rx.try_recv().value, 1);
  EXPECT_EQ(answer_rx.try_recv().status, quillon::RecvStatus::kDisconnected);
  quillon::set_panic_hook(nullptr);
}

}  // namespace
}  // namespace nimbat::app
