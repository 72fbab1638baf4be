// A client for the helper tests, installed beside the helper as "VarnelTavo" so that the caller
// check accepts it. Sends one request line through the real helper link and prints the result:
//   VarnelTavo <endpoint> <request JSON>   ->   "OK <reply line>" or "ERR <error text>"
// or writes the bytes itself, in two halves, `before` ms after connecting and `between` ms apart,
// and prints what came back until the helper closed:
//   VarnelTavo --halves <endpoint> <bytes> <before> <between>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/src/helper_link/helper_client.h"

namespace {

int write_in_halves(const std::string& endpoint, std::string_view bytes, int before_ms, int between_ms) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 4;
  std::this_thread::sleep_for(std::chrono::milliseconds(before_ms));
  const auto half = bytes.size() / 2;
  if (::send(fd, bytes.data(), half, MSG_NOSIGNAL) != static_cast<ssize_t>(half)) return 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(between_ms));
  if (::send(fd, bytes.data() + half, bytes.size() - half, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size() - half))
    return 5;
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::fputs(reply.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--halves")
    return write_in_halves(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc != 3) return 2;
  auto request = tavo::decode_request(argv[2]);
  if (!request) return 3;
  asio::io_context io;
  std::string printed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = tavo::make_helper_link(argv[1]);
        auto r = co_await link->call(*request);
        printed = r ? "OK " + tavo::encode_response(*r) : "ERR " + r.error() + "\n";
      },
      asio::detached);
  io.run();
  std::fputs(printed.c_str(), stdout);
  return 0;
}
