// Notice of the system's address changes, so the supervisor acts on a new network at once instead
// of at its next 3 s tick (netlink RTMGRP_IPV4_IFADDR on Linux, NotifyUnicastIpAddressChange on
// Windows).
#pragma once

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace tavo {

// Watching stops when the handle goes away.
class AddressChanges {
 public:
  virtual ~AddressChanges() = default;
};

// Calls `changed` on `executor` after every IPv4 address added to or removed from any adapter
// (several changes may come as one call). None when the system offers no such notice; the
// supervisor's tick still notices changes then.
[[nodiscard]] std::unique_ptr<AddressChanges> watch_address_changes(const asio::any_io_executor& executor,
                                                                    std::function<void()> changed);

}  // namespace tavo
