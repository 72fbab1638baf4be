// Test support: one helper exchange through the real client link, or raw bytes over the socket.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <expected>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/src/helper_link/helper_client.h"

namespace tavo::test {

// Both functions block the calling thread until their exchange ends. call_helper drives a
// coroutine on its own io_context, while raw_exchange makes plain socket calls, so a test can send
// malformed or unfinished requests. They share no state.
inline std::expected<Response, std::string> call_helper(const std::string& endpoint, Request request) {
  asio::io_context io;
  // Stays the result if the coroutine throws, because detached discards the exception.
  std::expected<Response, std::string> result = std::unexpected("não executado");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = make_helper_link(endpoint);
        result = co_await link->call(std::move(request));
      },
      asio::detached);
  io.run();
  return result;
}

// Connects, writes `bytes`, ends the writing side when asked, and reads until the helper closes.
inline std::string raw_exchange(const std::string& endpoint, const std::string& bytes, bool end_writing) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may be partial: if 4 of 10 bytes go out, the next one starts at offset 4 with 6 left.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Half-close: the helper sees end of input, yet its reply can still be read.
  if (end_writing) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Close, error and the 30-second receive timeout all end here, keeping the bytes read so far.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace tavo::test
