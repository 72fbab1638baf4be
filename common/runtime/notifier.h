// One-permit notifier: notifications before a wait are kept as one stored permit.
#pragma once

#include <atomic>
#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace tavo::rt {

class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  // Thread-safe and lock-free for the caller. Wakes a waiting task, or stores the one permit
  // that the next wait consumes at once; further notifications before that wait are dropped.
  void notify() noexcept {
    permit_.store(true, std::memory_order_release);
    channel_.try_send(asio::error_code{}, 0);
  }

  // Returns once a permit is available, consuming it.
  asio::awaitable<void> wait();

  // True when a permit arrived (and was consumed) before `timeout` passed.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

  // As wait_for, and a permit of `also` ends the wait too (left for its owner to consume): one
  // group of three waits rather than two nested ones, for a loop that waits like this every tick.
  asio::awaitable<bool> wait_for_either(Notifier& also, std::chrono::steady_clock::duration timeout);

  // Consumes a stored permit without waiting; true when there was one.
  bool try_consume() noexcept;

 private:
  // The flag is the permit; the channel only wakes a waiting task early. A channel message can be
  // lost when its receive is cancelled by the timer at the same moment on another thread, but the
  // flag is looked at after every wake-up, so a notification is never lost, at worst seen late.
  bool take_permit() noexcept;
  bool has_permit() const noexcept { return permit_.load(std::memory_order_acquire); }

  std::atomic<bool> permit_{false};
  asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
};

}  // namespace tavo::rt
