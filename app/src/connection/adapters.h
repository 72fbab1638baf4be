// The IPv4 addresses of this machine's adapters, as the platform's backend lists them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace tavo {

using Ipv4 = asio::ip::address_v4;

// One IPv4 address of an adapter as the platform lists it.
struct AdapterAddress {
  Ipv4 address{};
  bool preferred = true;         // false: tentative, duplicate, deprecated or failed
  unsigned interface_index = 0;  // the system's index of the adapter that holds it
};

// Platform backend: every IPv4 address of every adapter (netlink on Linux).
[[nodiscard]] std::expected<std::vector<AdapterAddress>, std::string> adapter_ipv4_addresses();

}  // namespace tavo
