// A client program for the vault and bring-up tests, run as a child process so that it can have
// an environment of its own, or lie beside the real helper as "VarnelTavo" (the caller check
// accepts only that file). Prints one line: "OK [value]" or "ERR <text>".
//   vault_test_client set <entry> <value>
//   vault_test_client get <entry>
//   vault_test_client bring-up <helper endpoint>     (from this user's vault, without refreshing)
#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "app/src/connection/tunnel.h"
#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"

namespace {

std::string bring_up(const std::string& endpoint) {
  auto vault = tavo::make_platform_vault();
  auto link = tavo::make_helper_link(endpoint);
  tavo::Policy policy = tavo::Policy::defaults();
  policy.server_ip = "127.0.0.1";
  asio::io_context io;
  asio::thread_pool pool(1);
  std::string printed = "ERR não executado";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Named, not a braced temporary inside co_await: GCC 12 destroys such temporaries twice.
        tavo::TunnelContext context{*vault, *link, pool.get_executor(), {}, tavo::system_resolver()};
        auto result = co_await tavo::bring_up_tunnel(policy, false, std::move(context));
        printed = result ? "OK" : "ERR " + result.error();
      },
      asio::detached);
  io.run();
  pool.join();
  return printed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  std::string printed;
  if (command == "set" && argc == 4) {
    auto result = tavo::vault_set(*tavo::make_platform_vault(), argv[2], argv[3]);
    printed = result ? "OK" : "ERR " + result.error();
  } else if (command == "get" && argc == 3) {
    auto value = tavo::vault_get(*tavo::make_platform_vault(), argv[2]);
    printed = value ? "OK " + *value : "ERR nenhum valor";
  } else if (command == "bring-up" && argc == 3) {
    printed = bring_up(argv[2]);
  } else {
    return 2;
  }
  std::fputs((printed + "\n").c_str(), stdout);
  return 0;
}
