// Test support: loopback addresses for the server calls, so no test reaches a real company address.
// Link tavo_devserver_fixture.
#pragma once

#include <cstdint>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "app/src/core/policy.h"
#include "tests/support/devserver.h"

namespace tavo::test {

// A loopback port with nothing listening on it: connections are refused at once.
inline std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// The built-in policy with the server pinned to 127.0.0.1.
inline Policy loopback_policy() {
  Policy policy = Policy::defaults();
  policy.server_ip = "127.0.0.1";
  return policy;
}

// Options of the stand-in server that knows one device.
inline DevServer::Options knowing_token(std::string token) {
  DevServer::Options options;
  options.tokens = {std::move(token)};
  return options;
}

}  // namespace tavo::test
