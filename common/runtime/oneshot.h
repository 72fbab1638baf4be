// One-shot channel: one value from a sender to one awaiting receiver; a sender dropped without
// sending closes the channel, so the receiver never waits forever.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::rt {

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

namespace detail {
template <typename T>
using OneShotChannel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
}

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<detail::OneShotChannel<T>>(executor, 1);
  return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() {
    if (channel_) channel_->close();
  }

  // Thread-safe. The first value wins; later sends return false.
  bool send(T value) {
    if (!channel_) return false;
    const bool sent = channel_->try_send(asio::error_code{}, std::move(value));
    channel_.reset();
    return sent;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor&);
  explicit OneShotSender(std::shared_ptr<detail::OneShotChannel<T>> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::OneShotChannel<T>> channel_;
};

template <typename T>
class OneShotReceiver {
 public:
  // The value, or none when the sender went away without sending.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] = co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(const asio::any_io_executor&);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotChannel<T>> channel)
      : channel_(std::move(channel)) {}
  std::shared_ptr<detail::OneShotChannel<T>> channel_;
};

}  // namespace tavo::rt
