// Notifier waits: an atomic flag is the permit, a one-slot channel wakes the waiting task.
#include "common/runtime/notifier.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::rt {

bool Notifier::take_permit() noexcept {
  // Stale wake-up messages go with the permit they announced.
  while (channel_.try_receive([](asio::error_code, int) {})) {
  }
  return permit_.exchange(false, std::memory_order_acq_rel);
}

asio::awaitable<void> Notifier::wait() {
  while (!take_permit()) co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Notifier::wait_for(std::chrono::steady_clock::duration timeout) {
  if (take_permit()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto [order, received, permit, fired] =
      co_await asio::experimental::make_parallel_group(channel_.async_receive(asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)received;
  (void)permit;
  (void)fired;
  co_return take_permit();
}

asio::awaitable<bool> Notifier::wait_for_either(Notifier& also, std::chrono::steady_clock::duration timeout) {
  if (take_permit()) co_return true;
  if (also.has_permit()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto [order, received, permit, also_received, also_permit, fired] =
      co_await asio::experimental::make_parallel_group(
          channel_.async_receive(asio::experimental::deferred),
          also.channel_.async_receive(asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)received;
  (void)permit;
  (void)also_received;
  (void)also_permit;
  (void)fired;
  co_return take_permit();
}

bool Notifier::try_consume() noexcept { return take_permit(); }

}  // namespace tavo::rt
