// Run-time primitives: notifier, one-shot channel, task mutex, shutdown signal.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/runtime/blocking.h"
#include "common/runtime/notifier.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/shutdown.h"
#include "common/runtime/task_mutex.h"
#include "tests/support/run_task.h"

namespace tavo::rt {
namespace {

using namespace std::chrono_literals;

using test::run_task;

// A stored permit is a flag, not a count. The first wait takes it and returns true at once; the
// second finds nothing and returns false after its 20 ms.
TEST(NotifierTest, TwoNotificationsBeforeAWaitGiveOneImmediateReturn) {
  asio::io_context io;
  Notifier wake(io.get_executor());
  wake.notify();
  wake.notify();
  // The lambda is called on the spot and its coroutine reaches the notifier through the closure's
  // captures. The closure is a temporary that lasts until the end of this full expression, so the
  // coroutine has to finish inside run_task.
  auto results = run_task(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool first = co_await wake.wait_for(10s);
    bool second = co_await wake.wait_for(20ms);
    co_return std::pair{first, second};
  }());
  EXPECT_TRUE(results.first);
  EXPECT_FALSE(results.second);
}

TEST(NotifierTest, NotifyFromAnotherThreadWakesAWaiter) {
  asio::io_context io;
  Notifier wake(io.get_executor());
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    wake.notify();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_task(io, wake.wait_for(30s)));
  // The wait could last 30 s, so ending in under 10 s shows that the notification woke it and not
  // the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  notifier.join();
  // The wait that was woken has used up the permit, so none is left behind for a later wait to
  // mistake for a new notification.
  EXPECT_FALSE(wake.try_consume());
}

TEST(NotifierTest, NotificationRacingTickTimeoutsOnTwoThreadsIsNeverLost) {
  // A waiter that keeps timing out in short ticks, on an io_context run by two threads, while
  // another thread notifies at varying moments: every notification must end a wait.
  int lost = 0;
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    Notifier wake(io.get_executor());
    std::atomic<bool> woke{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Up to 200 ticks of 2 ms give about 400 ms of waiting, far beyond the latest
          // notification at about 4 ms. The loop stops at the first success, which lets both run()
          // calls return.
          for (int tick = 0; tick < 200 && !woke; ++tick) woke = co_await wake.wait_for(2ms);
        },
        asio::detached);
    std::thread notifier([&] {
      // Delays run from 1000 to 3999 microseconds and shift by 37 each round: round 1 waits 1037,
      // and round 82 wraps round to 1034. This moves the notification across the 2 ms tick
      // boundaries, where a time-out and a wake-up can meet.
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + (round * 37) % 3000));
      wake.notify();
    });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    notifier.join();
    // Read only after all threads have joined, so a notification still on its way is not counted
    // as lost.
    if (!woke) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

// The result is true only when the notifier's own permit ended the wait. A permit of the other one
// also ends it, but gives false and stays stored for its owner.
TEST(NotifierTest, WaitForEitherEndsOnEitherAndConsumesOnlyItsOwnPermit) {
  struct Case {
    const char* name;
    bool own_before;  // stored permits before the wait
    bool also_before;
    int notify_during;  // 0 none, 1 own, 2 also (from another thread, while waiting)
    bool returns;
    bool also_left;  // the other notifier's permit still there for its owner
  };
  const Case cases[] = {
      {"nothing: the time-out", false, false, 0, false, false},
      {"own stored", true, false, 0, true, false},
      {"other stored: ends at once, its permit kept", false, true, 0, false, true},
      {"both stored: own wins, other kept", true, true, 0, true, true},
      {"own while waiting", false, false, 1, true, false},
      {"other while waiting", false, false, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Notifier own(io.get_executor());
    Notifier also(io.get_executor());
    if (c.own_before) own.notify();
    if (c.also_before) also.notify();
    std::thread notifier([&] {
      if (c.notify_during == 0) return;
      std::this_thread::sleep_for(20ms);
      (c.notify_during == 1 ? own : also).notify();
    });
    const auto start = std::chrono::steady_clock::now();
    // Only the row with no notification at all is meant to time out, so it gets a short limit. The
    // others get 30 s, and the 10 s check below then proves they ended early.
    const std::chrono::steady_clock::duration limit =
        c.notify_during == 0 && !c.own_before && !c.also_before ? 50ms : 30s;
    EXPECT_EQ(run_task(io, own.wait_for_either(also, limit)), c.returns);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    notifier.join();
    // In no row may the own permit remain: it was either never given or consumed by the wait.
    EXPECT_FALSE(own.try_consume());
    EXPECT_EQ(also.try_consume(), c.also_left);
  }
}

TEST(OneShotTest, DeliversOneValueAcrossThreads) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<std::string>(io.get_executor());
  std::thread sender([sending = std::move(tx)]() mutable {
    EXPECT_TRUE(sending.send("valor"));
    // The channel carries a single value: a second send reports false, and the receiver still gets
    // the first.
    EXPECT_FALSE(sending.send("segundo"));
  });
  EXPECT_EQ(run_task(io, rx.receive()), std::optional<std::string>("valor"));
  sender.join();
}

TEST(OneShotTest, DroppedSenderGivesNone) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>(io.get_executor());
  {
    // Moving the sender into this block destroys it at the closing brace with nothing sent. The
    // receiver must then end with no value instead of waiting forever.
    auto gone = std::move(tx);
  }
  EXPECT_EQ(run_task(io, rx.receive()), std::nullopt);
}

TEST(TaskMutexTest, SerialisesCoroutinesWithoutBlockingThreads) {
  asio::io_context io;
  TaskMutex mutex(io.get_executor());
  int inside = 0;
  int max_inside = 0;
  int done = 0;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          // Plain integers are enough, since a single thread runs the io_context. Without the
          // lock, all five coroutines would enter before the first 5 ms timer fired, and
          // max_inside would reach 5.
          max_inside = std::max(max_inside, ++inside);
          asio::steady_timer t(io, 5ms);
          co_await t.async_wait(asio::use_awaitable);  // holds the lock across a suspension
          --inside;
          ++done;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(max_inside, 1);
  // Success here shows that the last coroutine released the lock. While g holds it, a second
  // attempt returns at once with a guard that owns nothing.
  auto g = mutex.try_lock();
  EXPECT_TRUE(g.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
}

// Counts its live copies: a copy destroyed twice drives the count below zero.
struct Counted {
  // Atomic because copies may be destroyed on the pool's thread as well as on the one running the
  // test.
  static inline std::atomic<int> live{0};
  std::string text = std::string(64, 'x');  // on the heap: a second destruction is a double free
  Counted() { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  // A move counts as a new live object too, since the moved-from one still runs its own
  // destructor.
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  ~Counted() { --live; }
};

asio::awaitable<std::size_t> run_owning_work(asio::any_io_executor pool) {
  Counted owned;
  auto work = [owned] { return owned.text.size(); };
  co_return co_await run_blocking(pool, std::move(work));
}

TEST(RunBlockingTest, WorkOwningItsCapturesIsDestroyedOnce) {
  asio::io_context io;
  asio::thread_pool pool(1);
  EXPECT_EQ(run_task(io, run_owning_work(pool.get_executor())), 64u);
  // Joining first lets the worker finish destroying whatever it holds, so the count below is
  // final.
  pool.join();
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(ShutdownSignalTest, WakesEveryWaiterAndStaysRaised) {
  asio::thread_pool pool(2);
  ShutdownSignal signal;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(asio::co_spawn(pool, signal.wait(), asio::use_future));
  // Gives the three waiters time to suspend, so that raise() has to wake them. The waiter started
  // after it covers the other order, where the signal is already up.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(signal.raised());
  signal.raise();
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(signal.raised());
  auto late = asio::co_spawn(pool, signal.wait(), asio::use_future);
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
  // The signal is declared after the pool and so is destroyed before it. Joining here ends the
  // coroutines that use it while it still exists.
  pool.join();
}

}  // namespace
}  // namespace tavo::rt
