// Task-aware mutex: a coroutine waiting for it suspends instead of blocking its thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace tavo::rt {

class TaskMutex {
 public:
  explicit TaskMutex(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(TaskMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }
    [[nodiscard]] bool owns_lock() const { return owner_ != nullptr; }

   private:
    TaskMutex* owner_ = nullptr;
  };

  // Waiters are served in arrival order.
  asio::awaitable<Guard> lock();
  [[nodiscard]] Guard try_lock();

 private:
  void unlock();
  // Holding the lock means the channel's one slot is full.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot_;
};

}  // namespace tavo::rt
