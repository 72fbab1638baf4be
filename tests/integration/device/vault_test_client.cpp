// A client program for the vault and bring-up tests, run as a child process so that it can have
// an environment of its own, or lie beside the real helper as "VarnelTavo" (the caller check
// accepts only that file). Prints one line: "OK [value]" or "ERR <text>".
//   vault_test_client set <entry> <value>
//   vault_test_client get <entry>
//   vault_test_client bring-up <helper endpoint>     (from this user's vault, without refreshing)
//   vault_test_client enrol <token>                  (prepare and store, with a fixed configuration)
//   vault_test_client enrol-killing <token> <n> <pid> (the same; the Secret Service's daemon <pid> is
//                                                      killed once the store has made n writes;
//                                                      Linux only)
//   vault_test_client store <token>                  (store only, for the pending key left before)
//   vault_test_client show                           (the four entries and whether it is enrolled)
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "app/src/connection/tunnel.h"
#include "app/src/device/enrollment.h"
#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"
#include "common/run_command.h"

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

const tavo::json::Value& enrollment_config() {
  static const tavo::json::Value config = tavo::json::Value::parse(
      R"({"address":"10.77.0.23/32","server_public_key":"U0VSVkVSLXB1YmxpYy1rZXktMDAwMDAwMDAwMDAwMDA=",)"
      R"("endpoints":["127.0.0.1:51820"],"allowed_ips":["10.40.8.20/32"]})");
  return config;
}

#ifndef _WIN32
// The platform vault, whose daemon is killed once n writes have succeeded (n = 0: right before
// the first); the call after that is made only once the daemon's name has left the bus.
class KillingVault final : public tavo::Vault {
 public:
  KillingVault(tavo::Vault& inner, int writes, pid_t daemon)
      : inner_(inner), writes_(writes), daemon_(daemon) {}
  std::optional<std::string> get(std::string_view entry) override { return inner_.get(entry); }
  std::expected<void, std::string> set(std::string_view entry, std::string_view value) override {
    kill_when_due();
    auto result = inner_.set(entry, value);
    if (result) ++done_;
    kill_when_due();
    return result;
  }
  void remove(std::string_view entry) override { inner_.remove(entry); }

 private:
  void kill_when_due() {
    if (killed_ || done_ != writes_) return;
    killed_ = true;
    ::kill(daemon_, SIGKILL);
    for (int i = 0; i < 100; ++i) {
      const auto owner = tavo::run_command(
          "dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
      if (owner.output.find("boolean false") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  tavo::Vault& inner_;
  int writes_;
  pid_t daemon_;
  int done_ = 0;
  bool killed_ = false;
};
#endif

std::string enrol(const std::string& token, bool prepare, int kill_after = -1, long daemon = -1) {
  auto vault = tavo::make_platform_vault();
  asio::io_context io;
  tavo::rt::Notifier wake(io.get_executor());
  if (prepare) {
    if (auto prepared = tavo::prepare_enrollment(*vault); !prepared) return "ERR " + prepared.error();
  }
  std::expected<void, std::string> stored;
#ifndef _WIN32
  if (kill_after >= 0) {
    KillingVault killing(*vault, kill_after, static_cast<pid_t>(daemon));
    stored = tavo::store_enrollment(killing, token, enrollment_config(), wake);
  } else {
    stored = tavo::store_enrollment(*vault, token, enrollment_config(), wake);
  }
#else
  (void)kill_after;
  (void)daemon;
  stored = tavo::store_enrollment(*vault, token, enrollment_config(), wake);
#endif
  return stored ? "OK" : "ERR " + stored.error();
}

std::string show() {
  auto vault = tavo::make_platform_vault();
  std::string shown;
  for (auto entry :
       {tavo::DEVICE_TOKEN, tavo::WG_PRIVATE_KEY, tavo::WG_PRIVATE_KEY_PENDING, tavo::TUNNEL_CONFIG}) {
    shown += std::string(entry) + "=" + tavo::vault_get(*vault, entry).value_or("-") + "\n";
  }
  return shown + "enrolled=" + (tavo::is_enrolled(*vault) ? "true" : "false");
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
  } else if (command == "enrol" && argc == 3) {
    printed = enrol(argv[2], true);
  } else if (command == "enrol-killing" && argc == 5) {
    printed = enrol(argv[2], true, std::stoi(argv[3]), std::stol(argv[4]));
  } else if (command == "store" && argc == 3) {
    printed = enrol(argv[2], false);
  } else if (command == "show" && argc == 2) {
    printed = show();
  } else {
    return 2;
  }
  std::fputs((printed + "\n").c_str(), stdout);
  return 0;
}
