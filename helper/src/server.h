// serve: the helper's only server. One request line and one reply line per connection. What is
// answered without blocking (a ping, a refusal) is answered on the connection's own thread, at once
// when the request is already there; each other request, its reply and the close on the worker pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/helper_protocol.h"
#include "common/runtime/shutdown.h"

namespace tavo::helper {

// Longest request line read. A real request is far shorter (the tunnel configuration is refused
// above 2048 bytes); the limit keeps a caller from making the helper hold unbounded memory.
inline constexpr std::size_t REQUEST_LINE_LIMIT = 1 << 20;

// Connections served at once; the rest wait in the listen queue. Each holds a descriptor, so a
// flood of silent connections never takes the helper to its descriptor limit.
inline constexpr std::size_t MAX_CONNECTIONS_IN_FLIGHT = 64;

// Connections of one account (user) served at once. The client has a few requests open at most;
// a user who opens more and stays silent has them closed at once, so the users behind do not wait
// in the listen queue for silent connections to time out one batch after another.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ACCOUNT = 8;

// Request bytes held across all connections at once. A line that would go past it is refused as
// too long, so that many callers sending almost REQUEST_LINE_LIMIT each cannot grow the helper.
inline constexpr std::size_t BUFFERED_BYTES_LIMIT = 4 << 20;

struct ServeOptions {
  std::string endpoint;
  std::string expected_caller;  // full path of the installed client
  // Blocking; runs on `pool`. An exception thrown here becomes "erro interno".
  std::function<Response(const Request&)> handler;
  // Optional and never blocking; runs on the connection's own thread. The requests it answers
  // never go to `handler`, so they cost no hand-over to the pool.
  std::function<std::optional<Response>(const Request&)> answer_at_once;
  asio::any_io_executor pool;
  std::chrono::milliseconds request_deadline{5000};
  std::chrono::milliseconds create_retry{2000};
  // Non-empty: no caller is served; each is closed without a reply and refused in the log for this
  // reason (the data folder the service found unsafe when it started).
  std::string refuse_every_caller;
};

// Runs until `shutdown` is raised, then returns at once; connections being served are not waited for.
asio::awaitable<void> serve(rt::ShutdownSignal& shutdown, ServeOptions options);

// TAVO_DEV exactly "1": every local caller is served. Read afresh for each connection.
[[nodiscard]] bool dev_mode();

}  // namespace tavo::helper
