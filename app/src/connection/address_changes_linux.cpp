// Address changes on Linux: a netlink socket subscribed to the IPv4 address group.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "app/src/connection/address_changes.h"

namespace tavo {
namespace {

struct Watch {
  Watch(const asio::any_io_executor& executor, int fd, std::function<void()> on_change)
      : socket(executor, fd), changed(std::move(on_change)) {}
  asio::posix::stream_descriptor socket;
  std::function<void()> changed;
};

// Every message of the group is an address added or removed; its content does not matter, the
// supervisor reads the addresses afresh. Ends when the socket is closed.
asio::awaitable<void> read_changes(std::shared_ptr<Watch> watch) {
  std::array<char, 8192> buffer{};
  for (;;) {
    auto [error, size] = co_await watch->socket.async_read_some(
        asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    (void)size;
    // ENOBUFS (changes lost to a full buffer) is a change too; anything else ends the watch.
    if (error && error != asio::error::no_buffer_space) co_return;
    watch->changed();
  }
}

class NetlinkAddressChanges final : public AddressChanges {
 public:
  explicit NetlinkAddressChanges(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
  ~NetlinkAddressChanges() override {
    // Closed on the read's strand, never beside it on another thread.
    asio::post(watch_->socket.get_executor(), [watch = watch_] {
      asio::error_code ignored;
      watch->socket.close(ignored);
    });
  }
  NetlinkAddressChanges(const NetlinkAddressChanges&) = delete;
  NetlinkAddressChanges& operator=(const NetlinkAddressChanges&) = delete;

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace

std::unique_ptr<AddressChanges> watch_address_changes(const asio::any_io_executor& executor,
                                                      std::function<void()> changed) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // One strand for the read and the close, which may be asked for from any thread of the run time.
  const asio::any_io_executor strand = asio::make_strand(executor);
  auto watch = std::make_shared<Watch>(strand, fd, std::move(changed));
  asio::co_spawn(strand, read_changes(watch), asio::detached);
  return std::make_unique<NetlinkAddressChanges>(std::move(watch));
}

}  // namespace tavo
