// The office probe's way out: the adapter that holds the company LAN address, never the tunnel.
#pragma once

#include <expected>
#include <string>

#include <asio/ip/tcp.hpp>

#include "app/src/connection/adapters.h"

namespace tavo {

// Ties the open socket to the adapter that holds `address` (SO_BINDTODEVICE on Linux, IP_UNICAST_IF
// on Windows): its packets leave through that adapter whatever the routes say, so a tunnel whose
// routes cover the probe address cannot answer for the office. Fails when no adapter holds it.
[[nodiscard]] std::expected<void, std::string> bind_to_adapter_holding(asio::ip::tcp::socket& socket,
                                                                       const Ipv4& address);

// Platform backend: ties the socket to the adapter with that index.
[[nodiscard]] std::expected<void, std::string> bind_to_interface(asio::ip::tcp::socket& socket,
                                                                 unsigned index);

}  // namespace tavo
