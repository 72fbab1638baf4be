// Tunnel bring-up over a real Secret Service: what is read, what is sent to the helper, and when
// the helper is not contacted at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/src/connection/tunnel.h"
#include "app/src/device/vault.h"
#include "common/paths.h"
#include "tests/support/keyring.h"
#include "tests/support/loopback.h"
#include "tests/support/recording_helper.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_runner.h"

namespace tavo {
namespace {

using ::testing::HasSubstr;

const std::string kToken = "tok-0123456789abcdef-tunnel";
const std::string kPrivateKey = "cHVsjwT2CR8vIGnvb4PxfDxnjn7pNUOuU4IsJtYiJIP=";

DeviceConfig stored_config() {
  DeviceConfig config;
  config.address = "10.77.0.23/32";
  config.server_public_key = "U0VSVkVSLXB1YmxpYy1rZXktMDAwMDAwMDAwMDAwMDA=";
  // The host name comes first and table_resolver gives it no address, so the choice has to move on
  // to 192.0.2.7. That address in a request is the sign that the stored configuration was used.
  config.endpoints = {"nowhere.test:51820", "192.0.2.7:51820"};
  config.allowed_ips = {"10.40.8.20/32", "10.40.8.10/32"};
  return config;
}

class TunnelTest : public test::KeyringTest {
 protected:
  void SetUp() override {
    test::KeyringTest::SetUp();
    // The log must land in this test's own directory, because several tests assert that a text is
    // absent from it.
    env_.set("LOCALAPPDATA", logs_.path().string());
  }
  void enroll(const std::optional<DeviceConfig>& config = stored_config()) {
    ASSERT_TRUE(vault_set(vault(), DEVICE_TOKEN, kToken).has_value());
    ASSERT_TRUE(vault_set(vault(), WG_PRIVATE_KEY, kPrivateKey).has_value());
    if (config) {
      ASSERT_TRUE(vault_set(vault(), TUNNEL_CONFIG, write_device_config(*config)).has_value());
    }
  }
  // No name leaves the machine: host names resolve from this table only.
  Resolver table_resolver() {
    // The empty list means that the name has no address. Capturing this is sound because bring_up
    // waits for the coroutine before it returns.
    return [this](const std::string& host) {
      looked_up_.push_back(host);
      return std::vector<std::string>{};
    };
  }
  std::expected<void, std::string> bring_up(HelperLink& helper, bool refresh_first, ApiTarget target = {}) {
    if (target.server_port == SERVER_PORT) target.server_port = test::closed_port();
    return runtime_.run(
        bring_up_tunnel(policy_, refresh_first,
                        TunnelContext{vault(), helper, runtime_.blocking(), target, table_resolver()}));
  }
  std::string app_log() { return test::read_file(log_dir() / "app.log"); }

  Policy policy_ = test::loopback_policy();
  test::TaskRunner runtime_;
  test::TempDir logs_;
  test::ScopedEnv env_;
  std::vector<std::string> looked_up_;
};

TEST_F(TunnelTest, MissingSecretsOrConfiguration_FailWithoutContactingTheHelper) {
  struct Case {
    std::string name;
    std::function<void(Vault&)> prepare;
    std::string error;
  };
  // The errors show the order of the checks: token, private key, configuration. An empty token
  // counts as none, even with a key stored. The last case holds only an address, and failing to
  // parse gives the same error as no configuration.
  const std::vector<Case> cases = {
      {"nothing stored", [](Vault&) {}, "computador não matriculado"},
      {"empty token",
       [](Vault& v) {
         (void)vault_set(v, DEVICE_TOKEN, "");
         (void)vault_set(v, WG_PRIVATE_KEY, kPrivateKey);
       },
       "computador não matriculado"},
      {"no private key", [](Vault& v) { (void)vault_set(v, DEVICE_TOKEN, kToken); },
       "chave do dispositivo ausente"},
      {"no configuration",
       [](Vault& v) {
         (void)vault_set(v, DEVICE_TOKEN, kToken);
         (void)vault_set(v, WG_PRIVATE_KEY, kPrivateKey);
       },
       std::string(TUNNEL_CONFIG_UNAVAILABLE)},
      {"configuration that does not parse",
       [](Vault& v) {
         (void)vault_set(v, DEVICE_TOKEN, kToken);
         (void)vault_set(v, WG_PRIVATE_KEY, kPrivateKey);
         (void)vault_set(v, TUNNEL_CONFIG, R"({"address":"10.77.0.2/32"})");
       },
       std::string(TUNNEL_CONFIG_UNAVAILABLE)},
  };
  for (const Case& c : cases) {
    // The cases share one keyring, so entries left by the case before would hide what this one
    // lacks.
    vault_clear(vault());
    c.prepare(vault());
    test::RecordingHelperLink helper;
    // With a refresh the server port is closed, yet the error must still name the local lack and
    // not the connection.
    for (bool refresh : {false, true}) {
      auto result = bring_up(helper, refresh);
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name << (refresh ? " (refresh first)" : "");
    }
    EXPECT_TRUE(helper.requests().empty()) << c.name;
  }
}

TEST_F(TunnelTest, StoredConfiguration_SendsTheTextAndLogsTheEndpoint) {
  enroll();
  test::RecordingHelperLink helper(Response::success("Túnel ativado"));
  auto result = bring_up(helper, false);
  ASSERT_TRUE(result.has_value()) << result.error();

  ASSERT_EQ(helper.requests().size(), 1u);
  // The whole text is compared, so the line order, the blank line between sections and the
  // separator between networks all count. stored_config sets no mtu, keepalive or preshared key,
  // and no line appears for them.
  EXPECT_EQ(helper.requests()[0],
            Request::tunnel_up("[Interface]\n"
                               "PrivateKey = cHVsjwT2CR8vIGnvb4PxfDxnjn7pNUOuU4IsJtYiJIP=\n"
                               "Address = 10.77.0.23/32\n"
                               "\n"
                               "[Peer]\n"
                               "PublicKey = U0VSVkVSLXB1YmxpYy1rZXktMDAwMDAwMDAwMDAwMDA=\n"
                               "AllowedIPs = 10.40.8.20/32, 10.40.8.10/32\n"
                               "Endpoint = 192.0.2.7:51820\n"));
  // The unresolvable first entry was looked up and skipped.
  EXPECT_EQ(looked_up_, std::vector<std::string>{"nowhere.test"});
  EXPECT_THAT(app_log(), HasSubstr("] túnel solicitado (endpoint 192.0.2.7:51820)\n"));
  // The private key has just gone to the helper as plain text, but neither it nor the token may
  // reach the log.
  EXPECT_THAT(app_log(), ::testing::Not(HasSubstr(kPrivateKey)));
  EXPECT_THAT(app_log(), ::testing::Not(HasSubstr(kToken)));
}

TEST_F(TunnelTest, EmptyEndpointList_FailsWithTheResolutionMessageWithoutLookup) {
  DeviceConfig config = stored_config();
  config.endpoints.clear();
  enroll(config);
  test::RecordingHelperLink helper;
  auto result = bring_up(helper, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), tunnel_resolution_message());
  EXPECT_TRUE(looked_up_.empty());
  EXPECT_TRUE(helper.requests().empty());
}

TEST_F(TunnelTest, HelperRefusalOrLinkFailure_IsReturnedAndNotLogged) {
  enroll();
  // The first reply arrived and says no; the second stands for a link that gave no reply. Both
  // must come back as the error of bring_up, with the text unchanged.
  const std::pair<std::expected<Response, std::string>, std::string> cases[] = {
      {Response::failure("Configuração recusada: AllowedIPs vazio"),
       "Configuração recusada: AllowedIPs vazio"},
      {std::unexpected(std::string("o serviço auxiliar não respondeu")), "o serviço auxiliar não respondeu"},
  };
  for (const auto& [reply, error] : cases) {
    test::RecordingHelperLink helper(reply);
    auto result = bring_up(helper, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(helper.requests().size(), 1u);
  }
  // The helper was contacted in both rounds, so this shows that the line is written only after it
  // accepts.
  EXPECT_THAT(app_log(), ::testing::Not(HasSubstr("túnel solicitado")));
}

TEST_F(TunnelTest, RefreshFirstWithServerUnreachable_UsesTheStoredConfiguration) {
  enroll();
  test::RecordingHelperLink helper(Response::success("Túnel ativado"));
  // No target is passed, so the refresh meets a closed port. That must neither stop the bring-up
  // nor change the stored text.
  auto result = bring_up(helper, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_THAT(helper.requests()[0].config, HasSubstr("Endpoint = 192.0.2.7:51820\n"));
  EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), write_device_config(stored_config()));
}

// The stand-in server knows the device and hands out another configuration than the stored one.
class TunnelRefreshTest : public TunnelTest {
 protected:
  // The base SetUp has to run first, since enroll needs the vault. policy_ is replaced here,
  // before a test calls bring_up, which reads it on each call.
  void SetUp() override {
    TunnelTest::SetUp();
    enroll();
    server_.control("config", fresh_config_json());
    policy_ = server_.policy();
  }
  // Address, key, endpoint and networks all differ from stored_config, so a mix of old and new
  // fields would show.
  static json::Value fresh_config_json() {
    return {{"address", "10.77.0.99/32"},
            {"server_public_key", "RlJFU0gtc2VydmVyLWtleS0wMDAwMDAwMDAwMDAwMDA="},
            {"endpoints", json::Value::array({"198.51.100.20:51820"})},
            {"allowed_ips", json::Value::array({"10.40.8.20/32"})},
            {"mtu", 1420},
            {"keepalive", 25},
            {"preshared_key", ""}};
  }
  test::DevServer server_{test::knowing_token(kToken)};
};

TEST_F(TunnelRefreshTest, FreshConfiguration_IsStoredAndUsed) {
  test::RecordingHelperLink helper(Response::success("Túnel ativado"));
  auto result = bring_up(helper, true, server_.target());
  ASSERT_TRUE(result.has_value()) << result.error();

  auto fresh = device_config_from_json(fresh_config_json());
  ASSERT_TRUE(fresh.has_value()) << fresh.error() << " in " << fresh_config_json().dump();
  EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), write_device_config(*fresh));
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_EQ(helper.requests()[0].config, wireguard_config_text(kPrivateKey, *fresh, "198.51.100.20:51820"));
  EXPECT_THAT(app_log(), HasSubstr("túnel solicitado (endpoint 198.51.100.20:51820)"));

  const json::Value seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/api/client/config");
  EXPECT_EQ(seen[0]["authorization"], "Bearer " + kToken);
}

TEST_F(TunnelRefreshTest, WithoutRefresh_TheServerIsNotAsked) {
  test::RecordingHelperLink helper(Response::success("Túnel ativado"));
  ASSERT_TRUE(bring_up(helper, false, server_.target()).has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_THAT(helper.requests().at(0).config, HasSubstr("Endpoint = 192.0.2.7:51820\n"));
}

TEST_F(TunnelRefreshTest, RevokedToken_FailsWithRevogadoAndKeepsTheStoredConfiguration) {
  // Both statuses mean revocation, and here the stored configuration is no fallback: the helper is
  // not contacted. The entry itself still stays in the vault.
  for (int status : {401, 403}) {
    server_.control("tokens", {{"revoke", kToken}, {"status", status}});
    test::RecordingHelperLink helper;
    auto result = bring_up(helper, true, server_.target());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "revogado") << status;
    EXPECT_TRUE(helper.requests().empty()) << status;
    EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), write_device_config(stored_config()));
  }
}

TEST_F(TunnelRefreshTest, OtherServerFailures_FallBackToTheStoredConfiguration) {
  // The 500 is a failed request; the 200 succeeds but carries null where the configuration
  // belongs. Neither speaks of the token, so both end in the stored endpoint.
  for (auto [status, body] :
       {std::pair{500, std::string("{}")}, std::pair{200, std::string(R"({"config":null})")}}) {
    server_.respond("/api/client/config", status, body);
    test::RecordingHelperLink helper(Response::success("Túnel ativado"));
    auto result = bring_up(helper, true, server_.target());
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(helper.requests().size(), 1u);
    EXPECT_THAT(helper.requests()[0].config, HasSubstr("Endpoint = 192.0.2.7:51820\n")) << status;
  }
  EXPECT_EQ(vault_get(vault(), TUNNEL_CONFIG), write_device_config(stored_config()));
}

}  // namespace
}  // namespace tavo
