// A client for the helper tests, installed beside the helper as "VarnelTavo" so that the caller
// check accepts it. Sends one request line through the real helper link and prints the result:
//   VarnelTavo <endpoint> <request JSON>   ->   "OK <reply line>" or "ERR <error text>"
#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/src/helper_link/helper_client.h"

int main(int argc, char** argv) {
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
