// Shutdown signal: a flag that, once raised, stays raised and wakes every waiter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace tavo::rt {

class ShutdownSignal {
 public:
  // Thread-safe; may be called from a signal-handling thread or a service control handler.
  void raise();
  [[nodiscard]] bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
  // Returns at once when raised already, else when raise() is called.
  asio::awaitable<void> wait();

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  std::atomic<bool> raised_{false};
  std::mutex mutex_;  // guards waiters_; never held across a wait
  std::vector<std::shared_ptr<Channel>> waiters_;
};

}  // namespace tavo::rt
