// Tunnel bring-up against the real helper program: the text the client writes is what the helper
// validates, and the bring-up ends in the helper's own answer.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/connection/tunnel.h"
#include "app/src/device/vault.h"
#include "common/run_command.h"
#include "tavo/build_config.h"
#include "tests/support/installed_helper.h"
#include "tests/support/keyring.h"
#include "tests/support/wireguard.h"

namespace tavo {
namespace {

using ::testing::HasSubstr;

// Runs the installed client and returns what it printed (and, when it failed, why).
std::string run_client(const test::InstalledHelper& helper) {
  test::ChildProcess client({helper.client().string(), "bring-up", helper.endpoint()}, {},
                            helper.root() / "client");
  const auto code = client.wait_for(std::chrono::seconds(60));
  if (code != 0) return "exit " + (code ? std::to_string(*code) : std::string("none")) + ": " + client.err();
  return client.out();
}

class TunnelHelperTest : public test::KeyringTest {
 protected:
  void store(const DeviceConfig& config) {
    const std::string key = test::wg("genkey");
    ASSERT_EQ(key.size(), 44u);
    ASSERT_TRUE(vault_set(vault(), DEVICE_TOKEN, "tok-0123456789abcdef-helper").has_value());
    ASSERT_TRUE(vault_set(vault(), WG_PRIVATE_KEY, key).has_value());
    ASSERT_TRUE(vault_set(vault(), TUNNEL_CONFIG, write_device_config(config)).has_value());
  }
  static DeviceConfig config_for_helper() {
    DeviceConfig config;
    const std::string_view route = build::ALLOWED_ROUTES[2];  // the first host of the tunnel network
    config.address = std::string(route.substr(0, route.rfind('.'))) + ".5/32";
    config.server_public_key = test::wg("genkey | wg pubkey");
    config.endpoints = {"10.99.0.2:51820"};
    config.allowed_ips = {std::string(build::ALLOWED_ROUTES[2])};
    return config;
  }
};

TEST_F(TunnelHelperTest, EmptyAllowedNetworks_EndInTheHelpersRefusal) {
  DeviceConfig config = config_for_helper();
  config.allowed_ips.clear();
  store(config);
  test::InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_VAULT_TEST_CLIENT);
  ASSERT_TRUE(helper.start_and_wait());

  EXPECT_EQ(run_client(helper), "ERR Configuração recusada: valor não permitido em peer: AllowedIPs\n");
  EXPECT_THAT(helper.log(), HasSubstr("configuração recusada: valor não permitido em peer: AllowedIPs"));
  EXPECT_EQ(helper.stop(), 0);
}

// The helper runs in a network namespace of its own, where wg-quick may create the interface.
TEST_F(TunnelHelperTest, ValidConfiguration_IsActivatedByTheHelper) {
  if (::geteuid() != 0) GTEST_SKIP() << "criar namespaces de rede exige root; teste ignorado";
  for (const char* tool : {"ip", "wg-quick", "wireguard-go"})
    if (!run_command("sh", {"-c", std::string("command -v ") + tool}).success)
      GTEST_SKIP() << tool << " não está instalado; teste ignorado";
  const test::TunnelNamespace ns("b");
  ASSERT_TRUE(ns.created());
  ASSERT_TRUE(run_command("ip", {"-n", ns.name(), "link", "set", "lo", "up"}).success);

  store(config_for_helper());
  test::InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_VAULT_TEST_CLIENT);
  helper.start({}, {}, ns.prefix());
  ASSERT_TRUE(helper.wait_ready());

  EXPECT_EQ(run_client(helper), "OK\n");
  const auto shown = ns.run({"wg", "show", "VarnelTavo", "endpoints"});
  EXPECT_THAT(shown.output, HasSubstr("10.99.0.2:51820")) << shown.output;
  EXPECT_EQ(helper.stop(), 0);
}

}  // namespace
}  // namespace tavo
