// The real supervisor against the stand-in server over TLS, the real helper on its socket (with
// recording stand-ins for the tunnel tools) and a real Secret Service; only time is virtual, so the
// minute between heartbeats passes at once.
#include <gtest/gtest.h>

#include "app/src/helper_client.h"
#include "app/src/supervisor.h"
#include "app/src/system_deps.h"
#include "app/src/vault.h"
#include "helper/src/tunnel.h"
#include "tests/support/devserver.h"
#include "tests/support/fake_supervision.h"
#include "tests/support/installed_helper.h"
#include "tests/support/task_runner.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view TOKEN = "token-do-dispositivo-de-integracao-0001";

// The real world with a clock that moves only when the supervisor waits.
class VirtualTimeDeps final : public SystemSupervisorDeps {
 public:
  using SystemSupervisorDeps::SystemSupervisorDeps;
  Clock::time_point now() override { return start_ + elapsed_; }
  asio::awaitable<void> sleep(Clock::duration d) override {
    elapsed_ += d;
    co_return;
  }
  asio::awaitable<bool> wait_for(rt::Notifier& wake, Clock::duration timeout) override {
    if (wake.try_consume()) co_return true;
    elapsed_ += timeout;
    co_return false;
  }

 private:
  Clock::time_point start_ = Clock::now();
  Clock::duration elapsed_{};
};

TEST(SupervisorIntegrationTest, DirectWithHeartbeatThenRefusedTokenEmptiesTheVault) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/with-keyring.sh";
  test::TempDir logs;
  test::ScopedEnv env;
  env.set("LOCALAPPDATA", logs.path().string());

  test::DevServer server({.tokens = {std::string(TOKEN)}});
  test::InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  const auto calls = helper.tools() / "calls";
  // No tunnel interface exists; removing one is recorded.
  test::write_script(helper.tools() / "ip", "echo \"ip $*\" >> '" + calls.string() + "'\nexit 1\n");
  test::write_script(helper.tools() / "wg-quick", "echo \"wg-quick $*\" >> '" + calls.string() + "'\n");
  // The development switch lets this test program, not an installed client, use the helper.
  ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));

  std::shared_ptr<Vault> vault = make_platform_vault();
  vault_clear(*vault);
  ASSERT_TRUE(vault_set(*vault, DEVICE_TOKEN, TOKEN));
  ASSERT_TRUE(vault_set(*vault, WG_PRIVATE_KEY, "oAaXC0fYqJ4Cl0x6HgzoKXw8tVtQ3aYqH7N/5G3Fz1M="));

  Policy policy = server.policy();
  // Nothing may leave loopback: the office LAN is loopback's own network, which adapters never report.
  OfficeProbe office{
      asio::ip::make_network_v4("127.0.0.0/8"), {asio::ip::make_address_v4("127.0.0.1"), 9}, 100ms};
  test::TaskRunner runner;
  auto shared = std::make_shared<SharedState>(policy, runner.executor());
  auto shell = std::make_shared<test::FakeShell>();
  auto deps = std::make_shared<VirtualTimeDeps>(
      policy, std::shared_ptr<HelperLink>(make_helper_link(helper.endpoint())), vault, runner.blocking(),
      server.target(), office);
  Supervisor supervisor(shared, shell, deps);

  runner.run(supervisor.cycle());
  ConnStatus s = shared->status.get();
  EXPECT_EQ(s.state, "direto");
  EXPECT_EQ(s.detail, "Conectado.");
  EXPECT_TRUE(s.enrolled);
  EXPECT_TRUE(s.helper);
  EXPECT_FALSE(s.in_office);
  EXPECT_EQ(shell->events.back(), s.to_json());
  EXPECT_EQ(shell->tooltips.back(), "Varnel Tavo — conectado");

  auto requests = server.requests();
  auto count = [&](std::string_view method, std::string_view path) {
    return std::ranges::count_if(
        requests, [&](const json::Value& r) { return r["method"] == method && r["path"] == path; });
  };
  EXPECT_EQ(count("POST", "/api/client/heartbeat"), 1);
  EXPECT_EQ(count("GET", "/api/client/config"), 1);
  // The configuration the server handed out is kept for the tunnel.
  auto kept = vault_get(*vault, TUNNEL_CONFIG);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(parse_device_config(*kept));

  server.control("tokens", {{"revoke", std::string(TOKEN)}, {"status", 401}});
  for (int i = 0; i < 6 && vault_get(*vault, DEVICE_TOKEN); ++i) {
    runner.run(supervisor.wait());
    runner.run(supervisor.cycle());
  }
  EXPECT_FALSE(vault_get(*vault, DEVICE_TOKEN));
  EXPECT_FALSE(vault_get(*vault, WG_PRIVATE_KEY));
  EXPECT_FALSE(vault_get(*vault, TUNNEL_CONFIG));
  s = shared->status.get();
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(s.state, "direto");
  requests = server.requests();
  EXPECT_EQ(count("POST", "/api/client/heartbeat"), 2);
  EXPECT_NE(test::read_file(calls).find("ip link delete dev " + std::string(helper::TUNNEL_NAME)),
            std::string::npos)
      << test::read_file(calls);
  EXPECT_NE(test::read_file(logs.path() / "Varnel" / "Tavo" / "logs" / "app.log")
                .find("] dispositivo removido: revogado pelo servidor\n"),
            std::string::npos);
  EXPECT_EQ(helper.stop(), 0);
  vault_clear(*vault);
}

}  // namespace
}  // namespace tavo
