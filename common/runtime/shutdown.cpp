// Shutdown signal waiters: one buffered channel each, so a raise between registration and the
// wait itself is never missed.
#include "common/runtime/shutdown.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::rt {

void ShutdownSignal::raise() {
  std::vector<std::shared_ptr<Channel>> waiters;
  {
    std::lock_guard lock(mutex_);
    raised_.store(true, std::memory_order_release);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->try_send(asio::error_code{}, 0);
}

asio::awaitable<void> ShutdownSignal::wait() {
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mutex_);
    if (raised_.load(std::memory_order_acquire)) co_return;
    waiters_.push_back(channel);
  }
  co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  std::erase(waiters_, channel);
}

}  // namespace tavo::rt
