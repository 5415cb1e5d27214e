/*
 * Tests channels, spawned threads and the thread pool together, since worker threads are what
 * drive the channels. Most channel tests depend on ownership: a receive loop ends only after the
 * queue is empty and the last sender is gone, so a test drops its own sender once the threads hold
 * their copies. Tests that replace the process-wide panic hook put the default back before they
 * end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "engine/common/channel.h"
#include "engine/common/panic.h"
#include "engine/common/thread.h"
#include "engine/common/thread_pool.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ReceiversSeeDisconnectAfterDrainingQueue) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  // Drops the only sender while two values are still queued; they must come out before the
  // disconnect shows.
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kDisconnected);
}

TEST(ChannelTest, SendFailsWithoutReceivers) {
  auto [tx, rx] = unbounded_channel<int>();
  rx.reset();
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_FALSE(tx.send(1));
}

TEST(ChannelTest, TimedReceive) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::kTimeout);
  // An empty channel whose sender is alive reports kTimeout even without waiting; kDisconnected is
  // kept for when no sender is left.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::kTimeout);
  tx.send(7);
  const auto got = rx.recv_timeout(10ms);
  EXPECT_EQ(got.status, RecvStatus::kOk);
  EXPECT_EQ(got.value, 7);
}

TEST(ChannelTest, BoundedChannelBlocksProducersUntilConsumed) {
  auto [tx, rx] = bounded_channel<int>(2);
  std::atomic<int> sent{0};
  auto producer = spawn_thread("producer", [tx = tx, &sent]() mutable {
    for (int i = 0; i < 5; ++i) {
      tx.send(i);
      ++sent;
    }
  });
  ASSERT_TRUE(producer.ok());
  // The producer has its own copy. Without this reset the receive loop below would wait forever
  // after the fifth value.
  tx.reset();
  // The producer can run ahead by at most the capacity.
  std::this_thread::sleep_for(50ms);
  // The count goes up only after a send returns, so with capacity 2 the third send blocks and the
  // count stays at 2 or less until something is received.
  EXPECT_LE(sent.load(), 2);
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  EXPECT_TRUE(producer.value().join());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Every value `producers` threads send (`per_producer` each, distinct)
// through a channel of `capacity`, as `consumers` threads received them.
std::multiset<int> pass_through(size_t capacity, int producers, int consumers, int per_producer) {
  auto [tx, rx] = bounded_channel<int>(capacity);
  std::vector<JoinHandle> threads;
  for (int p = 0; p < producers; ++p) {
    threads.push_back(spawn_thread("p" + std::to_string(p), [tx = tx, p, per_producer] {
                        // Values stay distinct as long as per_producer is at most 1000: producer 2
                        // sends 2000, 2001 and so on, clear of producer 3, which starts at 3000.
                        for (int i = 0; i < per_producer; ++i) tx.send(p * 1000 + i);
                      }).value());
  }
  tx.reset();
  std::mutex m;
  std::multiset<int> seen;
  for (int c = 0; c < consumers; ++c) {
    threads.push_back(spawn_thread("c" + std::to_string(c), [rx = rx, &m, &seen]() mutable {
                        while (auto v = rx.recv()) {
                          std::lock_guard<std::mutex> lock(m);
                          seen.insert(*v);
                        }
                      }).value());
  }
  rx.reset();
  // The consumers refer to the local mutex and set, and dropping a handle would merely detach its
  // thread, so all must be joined before the function returns.
  for (auto& t : threads) EXPECT_TRUE(t.join());
  return seen;
}

TEST(ChannelTest, ManyProducersManyConsumers) {
  const std::multiset<int> seen = pass_through(8, 4, 3, 250);
  // Both sizes are needed: one value lost and another delivered twice would still leave 1000
  // entries in the multiset, but only 999 distinct ones.
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 1000u);
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ChannelTest, BlockedSendersAllGetThroughAtEveryCapacity) {
  // Senders that found a large channel full are woken only when it has
  // drained to half, those of a small one per value taken: whatever the
  // capacity and the numbers of senders and receivers, none may be left
  // waiting, and every value arrives once.
  struct Case {
    size_t capacity;
    int producers;
    int consumers;
  };
  for (const Case c : {Case{1, 1, 1}, Case{1, 4, 1}, Case{2, 3, 2}, Case{3, 5, 1}, Case{4, 2, 3}, Case{9, 6, 2},
                       Case{64, 1, 1}, Case{64, 5, 1}, Case{65, 4, 3}, Case{100, 6, 2}}) {
    const std::multiset<int> seen = pass_through(c.capacity, c.producers, c.consumers, 300);
    // For capacity 9 with 6 producers this expects 1800 values. A sender left waiting would show
    // up as a hang in the join, not as a wrong count.
    EXPECT_EQ(seen.size(), static_cast<size_t>(300 * c.producers)) << "capacity " << c.capacity;
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size()) << "capacity " << c.capacity;
  }
}

// The first name has 25 characters, beyond the 15 bytes kept for the OS, so it shows that the full
// name survives.
TEST(ThreadTest, NamesAndPanics) {
  std::string seen_name;
  auto ok = spawn_thread("a-rather-long-thread-name", [&] { seen_name = current_thread_name(); });
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value().join());
  EXPECT_EQ(seen_name, "a-rather-long-thread-name");

  std::vector<PanicReport> reports;
  std::mutex m;
  // The hook refers to locals of this test and may run on both failing threads at once, hence the
  // mutex, and the reset before those locals go away.
  set_panic_hook([&](const PanicReport& r) {
    std::lock_guard<std::mutex> lock(m);
    reports.push_back(r);
  });
  auto bad = spawn_thread("doomed", [] { panic("Managed file lock poisoned"); });
  auto foreign = spawn_thread("foreign", [] { throw std::runtime_error("boom"); });
  // A thread calls the hook before it ends, so after both joins the reports are complete and can
  // be read without the lock.
  EXPECT_FALSE(bad.value().join());
  EXPECT_FALSE(foreign.value().join());
  set_panic_hook(nullptr);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(bad.value().panic().has_value());
  EXPECT_EQ(bad.value().panic()->message, "Managed file lock poisoned");
  EXPECT_EQ(bad.value().panic()->thread_name, "doomed");
  EXPECT_TRUE(bad.value().panic()->location.has_value());
  EXPECT_EQ(foreign.value().panic()->message, "boom");
}

TEST(ThreadTest, ChannelClosesWhenWorkerPanics) {
  // Keeps the expected panic out of the test's stderr.
  set_panic_hook([](const PanicReport&) {});
  auto [tx, rx] = unbounded_channel<int>();
  auto t = spawn_thread("worker", [tx = std::move(tx)] {
    (void)tx;
    panic("stop");
  });
  // The worker's closure owns the only sender, so this returns once the panic has ended the thread
  // and the closure is destroyed.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_FALSE(t.value().join());
  set_panic_hook(nullptr);
}

TEST(ThreadPoolTest, WorkersAreNamedAndKnowTheirPool) {
  auto pool = ThreadPool::create(2, "quillon-warm-");
  ASSERT_TRUE(pool.ok());
  auto [tx, rx] = unbounded_channel<std::pair<std::string, bool>>();
  for (int i = 0; i < 8; ++i) {
    pool.value()->submit([tx = tx, p = pool.value().get()] {
      tx.send({current_thread_name(), p->is_current_thread_worker()});
      // Keeps a worker busy for a moment so that the other one gets jobs too; the check below
      // needs both names among the eight results.
      std::this_thread::sleep_for(5ms);
    });
  }
  tx.reset();
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    auto v = rx.recv();
    ASSERT_TRUE(v);
    names.insert(v->first);
    EXPECT_TRUE(v->second);
  }
  EXPECT_EQ(names, (std::set<std::string>{"quillon-warm-0", "quillon-warm-1"}));
  EXPECT_FALSE(pool.value()->is_current_thread_worker());
}

}  // namespace
}  // namespace quillon
