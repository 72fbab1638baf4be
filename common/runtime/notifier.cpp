// Notifier waits: the channel's one-slot buffer is the stored permit.
#include "common/runtime/notifier.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::rt {

asio::awaitable<void> Notifier::wait() {
  co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Notifier::wait_for(std::chrono::steady_clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Both results are looked at: a permit received in the same instant as the timer fired still
  // counts, so no notification is lost to the race.
  auto [order, received, permit, fired] =
      co_await asio::experimental::make_parallel_group(channel_.async_receive(asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)permit;
  (void)fired;
  co_return !received;
}

bool Notifier::try_consume() noexcept {
  return channel_.try_receive([](asio::error_code, int) {});
}

}  // namespace tavo::rt
