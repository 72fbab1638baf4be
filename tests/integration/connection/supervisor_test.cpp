// The real supervisor against the stand-in server over TLS, the real helper on its socket (with
// recording stand-ins for the tunnel tools) and a real Secret Service; only time is virtual, so the
// minute between heartbeats passes at once.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/src/connection/supervisor.h"
#include "app/src/connection/system_deps.h"
#include "app/src/device/enrollment.h"
#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"
#include "helper/src/tunnel.h"
#include "tavo/build_config.h"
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
  // Runs after the real heartbeat ("heartbeat") or configuration ("config") request has had its
  // answer and before the supervisor acts on it: what the page does while a request is on its way.
  std::function<void(std::string_view request)> while_requesting;
  asio::awaitable<ApiOutcome<HeartbeatReply>> send_heartbeat(std::string token, std::string route) override {
    auto outcome = co_await SystemSupervisorDeps::send_heartbeat(std::move(token), std::move(route));
    co_await meanwhile("heartbeat");
    co_return outcome;
  }
  asio::awaitable<ApiOutcome<DeviceConfig>> fetch_config(std::string token) override {
    auto outcome = co_await SystemSupervisorDeps::fetch_config(std::move(token));
    co_await meanwhile("config");
    co_return outcome;
  }

 private:
  // As the enrollment commands do: under the enrollment lock.
  asio::awaitable<void> meanwhile(std::string_view request) {
    if (!while_requesting) co_return;
    auto held = co_await enrollment_lock().lock();
    while_requesting(request);
  }
  Clock::time_point start_ = Clock::now();
  Clock::duration elapsed_{};
};

// One supervisor in a real world: devserver, helper with stand-in tunnel tools, keyring, app.log.
// The stand-in wg-quick marks the interface as up (the stand-in ip reports it so) and runs the
// test's `on_tunnel_up` commands, which is how a route appears only through the tunnel.
class SupervisorIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/with-keyring.sh";
    env_.set("LOCALAPPDATA", logs_.path().string());
    vault = make_platform_vault();
    vault_clear(*vault);
    ASSERT_TRUE(vault_set(*vault, DEVICE_TOKEN, TOKEN));
    ASSERT_TRUE(vault_set(*vault, WG_PRIVATE_KEY, "oAaXC0fYqJ4Cl0x6HgzoKXw8tVtQ3aYqH7N/5G3Fz1M="));
  }
  void TearDown() override {
    if (const auto code = helper_.stop()) {
      EXPECT_EQ(*code, 0);
    }
    if (vault) vault_clear(*vault);
  }

  void start(Policy policy, const std::string& on_tunnel_up = "") {
    const std::string up = (helper_.tools() / "up").string();
    test::write_script(helper_.tools() / "wg-quick",
                       "echo \"wg-quick $*\" >> '" + calls() + "'\n" + "case \"$1\" in up) touch '" + up +
                           "'; " + on_tunnel_up + ";; down) rm -f '" + up + "';; esac\n");
    test::write_script(helper_.tools() / "ip",
                       "echo \"ip $*\" >> '" + calls() + "'\n" + "if [ \"$1\" = -o ] && [ -e '" + up +
                           "' ]; then echo \"7: " + std::string(helper::TUNNEL_NAME) +
                           ": <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420\"; exit 0; fi\n"
                           "exit 1\n");
    // The development switch lets this test program, not an installed client, use the helper.
    ASSERT_TRUE(helper_.start_and_wait({{"TAVO_DEV", "1"}}));

    shared = std::make_shared<SharedState>(policy, runner_.executor());
    // Nothing may leave loopback: the office LAN is loopback's own network, which adapters never report.
    OfficeProbe office{
        asio::ip::make_network_v4("127.0.0.0/8"), {asio::ip::make_address_v4("127.0.0.1"), 9}, 100ms};
    auto link = std::shared_ptr<HelperLink>(make_helper_link(helper_.endpoint()));
    deps_ =
        std::make_shared<VirtualTimeDeps>(policy, link, vault, runner_.blocking(), server.target(), office);
    supervisor_ = std::make_unique<Supervisor>(shared, shell, deps_);
  }

  void cycle() { runner_.run(supervisor_->cycle()); }
  std::filesystem::path helper_tools() const { return helper_.tools(); }
  // SIGKILL: no chance to answer or clean up. Then the same helper again, on the same endpoint.
  void kill_helper() {
    helper_.process().signal(SIGKILL);
    (void)helper_.process().wait_for(std::chrono::seconds(10));
  }
  [[nodiscard]] bool restart_helper() { return helper_.start_and_wait({{"TAVO_DEV", "1"}}); }
  void wait() { runner_.run(supervisor_->wait()); }
  ConnStatus status() const { return shared->status.get(); }
  std::string calls() const { return (helper_.tools() / "calls").string(); }
  std::filesystem::path log_folder() const { return logs_.path() / "Varnel" / "Tavo" / "logs"; }
  std::string app_log() const { return test::read_file(log_folder() / "app.log"); }
  // Requests the devserver received for a method and path, and the last one's body.
  std::pair<long, std::string> received(std::string_view method, std::string_view path) {
    long n = 0;
    std::string body;
    for (const auto& r : server.requests()) {
      if (r["method"] == method && r["path"] == path) {
        ++n;
        body = r.value("body", "");
      }
    }
    return {n, body};
  }

  // The page enrols the computer again (prepare and store) while that request is on its way.
  static constexpr std::string_view NEW_TOKEN = "token-da-nova-matricula-0002";
  void enrol_again_during(std::string_view request) {
    deps_->while_requesting = [this, request](std::string_view which) {
      if (which != request) return;
      const json::Value config = {{"address", "10.77.0.9/32"},
                                  {"server_public_key", "uG7UFWvImxjB2rWGFWe8/Qw5Uf2CFzeu9PYw2vQ+2Ck="},
                                  {"endpoints", json::Value::array({"127.0.0.1:51820"})},
                                  {"allowed_ips", json::Value::array({"10.40.8.20/32"})}};
      ASSERT_TRUE(prepare_enrollment(*vault).has_value());
      const auto stored = store_enrollment(*vault, NEW_TOKEN, config, shared->wake);
      ASSERT_TRUE(stored.has_value()) << stored.error();
    };
  }
  void expect_new_enrollment_kept() {
    EXPECT_EQ(vault_get(*vault, DEVICE_TOKEN), std::string(NEW_TOKEN));
    EXPECT_TRUE(vault_get(*vault, WG_PRIVATE_KEY));
    const auto kept = vault_get(*vault, TUNNEL_CONFIG);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("10.77.0.9/32"), std::string::npos) << *kept;
    EXPECT_EQ(app_log().find("dispositivo removido"), std::string::npos) << app_log();
    EXPECT_TRUE(status().enrolled);
  }

  // First, so that it outlives everything bound to its run time (the status's `wake` among them).
  test::TaskRunner runner_;
  test::DevServer server{{.tokens = {std::string(TOKEN)}}};
  std::shared_ptr<Vault> vault;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();

 private:
  test::TempDir logs_;
  test::ScopedEnv env_;
  test::InstalledHelper helper_{TAVO_HELPER_BINARY, std::nullopt};
  std::shared_ptr<VirtualTimeDeps> deps_;
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorIntegrationTest, DirectWithHeartbeatThenRefusedTokenEmptiesTheVault) {
  start(server.policy());
  cycle();
  ConnStatus s = status();
  EXPECT_EQ(conn_state_text(s.state), "direto");
  EXPECT_EQ(s.detail, "Conectado.");
  EXPECT_TRUE(s.enrolled);
  EXPECT_TRUE(s.helper);
  EXPECT_FALSE(s.in_office);
  EXPECT_EQ(shell->events.back(), s.to_json());
  EXPECT_EQ(shell->tooltips.back(), "Varnel Tavo — conectado");
  const auto [beats, beat_body] = received("POST", "/api/client/heartbeat");
  EXPECT_EQ(beats, 1);
  EXPECT_EQ(beat_body, R"({"endpoint":"","path":"direto","version":"1.2.5"})");
  EXPECT_EQ(received("GET", "/api/client/config").first, 1);
  // The configuration the server handed out is kept for the tunnel.
  const auto kept = vault_get(*vault, TUNNEL_CONFIG);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(parse_device_config(*kept));

  server.control("tokens", {{"revoke", std::string(TOKEN)}, {"status", 401}});
  for (int i = 0; i < 6 && vault_get(*vault, DEVICE_TOKEN); ++i) {
    wait();
    cycle();
  }
  EXPECT_FALSE(vault_get(*vault, DEVICE_TOKEN));
  EXPECT_FALSE(vault_get(*vault, WG_PRIVATE_KEY));
  EXPECT_FALSE(vault_get(*vault, TUNNEL_CONFIG));
  s = status();
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(conn_state_text(s.state), "direto");
  EXPECT_EQ(received("POST", "/api/client/heartbeat").first, 2);
  // The tunnel was stopped through the helper.
  EXPECT_NE(test::read_file(calls()).find("ip link delete dev " + std::string(helper::TUNNEL_NAME)),
            std::string::npos)
      << test::read_file(calls());
  EXPECT_NE(app_log().find("] dispositivo removido: revogado pelo servidor\n"), std::string::npos)
      << app_log();
}

// The page stores a new enrollment while a request with the old token is on its way: neither the
// server's refusal of the old token nor the old device's configuration touches the new one.
TEST_F(SupervisorIntegrationTest, RefusedHeartbeatDuringANewEnrollment_NewEnrollmentKept) {
  server.control("tokens", {{"revoke", std::string(TOKEN)}, {"status", 401}});
  start(server.policy());
  enrol_again_during("heartbeat");
  cycle();
  expect_new_enrollment_kept();
}

TEST_F(SupervisorIntegrationTest, OldConfigurationDuringANewEnrollment_NewConfigurationKept) {
  start(server.policy());
  enrol_again_during("config");
  cycle();
  EXPECT_EQ(received("GET", "/api/client/config").first, 1);
  expect_new_enrollment_kept();
}

TEST_F(SupervisorIntegrationTest, OutsideWithoutRoute_TunnelBroughtUpVerifiedAndKept) {
  // The tunnel endpoint is a literal, so choosing it needs no name lookup.
  json::Value routes = json::Value::array();
  for (auto r : build::ALLOWED_ROUTES) routes.push_back(std::string(r));
  server.control("config", {{"address", "10.77.0.2/32"},
                            {"server_public_key", "uG7UFWvImxjB2rWGFWe8/Qw5Uf2CFzeu9PYw2vQ+2Ck="},
                            {"endpoints", json::Value::array({"127.0.0.1:51820"})},
                            {"allowed_ips", routes},
                            {"mtu", 1420},
                            {"keepalive", 25},
                            {"preshared_key", ""}});
  // The server answers only once the tunnel is up.
  server.respond("/api/health", 503);
  Policy policy = server.policy();
  policy.enable_cloud = false;
  start(policy,
        "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{\"path\":\"/api/health\"}' "
        "http://127.0.0.1:" +
            std::to_string(server.control_port()) + "/_control/respond");

  cycle();
  EXPECT_TRUE(std::ranges::any_of(shell->events, [](const json::Value& e) {
    return e["state"] == "sondando" && e["detail"] == "Sem acesso direto. Ligando o túnel Varnel Tavo…";
  }));
  ConnStatus s = status();
  EXPECT_EQ(conn_state_text(s.state), "tunel");
  EXPECT_EQ(s.detail, "Conectado pelo túnel Varnel Tavo.");
  EXPECT_NE(test::read_file(calls()).find("wg-quick up "), std::string::npos) << test::read_file(calls());
  EXPECT_NE(app_log().find("] túnel solicitado (endpoint 127.0.0.1:51820)\n"), std::string::npos)
      << app_log();
  // Refreshed before the bring-up and kept.
  const auto kept = vault_get(*vault, TUNNEL_CONFIG);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("127.0.0.1:51820"), std::string::npos);
  EXPECT_EQ(received("POST", "/api/client/heartbeat").second,
            R"({"endpoint":"","path":"tunel","version":"1.2.5"})");

  shared->status.update([](ConnStatus& st) { st.url = "marcador"; });
  wait();
  cycle();
  s = status();
  EXPECT_EQ(conn_state_text(s.state), "tunel");
  EXPECT_EQ(s.url, "https://" + server.policy().server_host);
  // Brought up once: the second cycle found it running and the server answering through it.
  const std::string recorded = test::read_file(calls());
  EXPECT_EQ(recorded.find("wg-quick up "), recorded.rfind("wg-quick up ")) << recorded;
}

// The helper dies while it brings the tunnel up (its wg-quick still running): the bring-up ends in an
// error well within the call's deadline, the supervisor reports that and goes on, and once the
// helper is back the next cycle brings the tunnel up.
TEST_F(SupervisorIntegrationTest, HelperKilledDuringTunnelUp_ErrorInTimeAndTheNextCycleRecovers) {
  json::Value routes = json::Value::array();
  for (auto r : build::ALLOWED_ROUTES) routes.push_back(std::string(r));
  server.control("config", {{"address", "10.77.0.2/32"},
                            {"server_public_key", "uG7UFWvImxjB2rWGFWe8/Qw5Uf2CFzeu9PYw2vQ+2Ck="},
                            {"endpoints", json::Value::array({"127.0.0.1:51820"})},
                            {"allowed_ips", routes}});
  server.respond("/api/health", 503);
  Policy policy = server.policy();
  policy.enable_cloud = false;
  start(policy);
  // The first wg-quick up marks that it runs and then hangs until released; later ones bring the
  // tunnel up, and the server answers once it is.
  const auto tools = helper_tools();
  const std::string inside = (tools / "inside").string();
  const std::string release = (tools / "release").string();
  const std::string up = (tools / "up").string();
  std::string script = R"(echo "wg-quick $*" >> '@CALLS@'
case "$1" in
  up)
    if [ ! -e '@RELEASE@' ]; then touch '@INSIDE@'; while [ ! -e '@RELEASE@' ]; do sleep 0.05; done; exit 1; fi
    touch '@UP@'
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"path":"/api/health"}' \
      http://127.0.0.1:@PORT@/_control/respond;;
  down) rm -f '@UP@';;
esac
)";
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@CALLS@", calls()},
                                    {"@RELEASE@", release},
                                    {"@INSIDE@", inside},
                                    {"@UP@", up},
                                    {"@PORT@", std::to_string(server.control_port())}})
    for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at + value.size()))
      script.replace(at, mark.size(), value);
  test::write_script(tools / "wg-quick", script);
  struct Release {
    std::string path;
    ~Release() { test::write_file(path, ""); }
  } released{release};

  std::optional<std::chrono::steady_clock::time_point> killed_at;
  std::thread killer([&] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(inside); ++i) std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(inside)) return;
    killed_at = std::chrono::steady_clock::now();
    kill_helper();
  });
  cycle();
  const auto ended = std::chrono::steady_clock::now();
  killer.join();
  ASSERT_TRUE(killed_at) << "wg-quick up never ran: " << test::read_file(calls());
  EXPECT_LT(ended - *killed_at, HELPER_CALL_DEADLINE);
  ConnStatus s = status();
  EXPECT_EQ(conn_state_text(s.state), "sem-acesso");
  EXPECT_TRUE(s.detail.starts_with("Não foi possível ligar o túnel: ")) << s.detail;

  // Without the helper the supervisor goes on and says so.
  wait();
  cycle();
  s = status();
  EXPECT_EQ(conn_state_text(s.state), "sem-acesso");
  EXPECT_FALSE(s.helper);
  EXPECT_NE(s.detail.find("O serviço auxiliar do Varnel Tavo não está em execução"), std::string::npos)
      << s.detail;

  test::write_file(release, "");
  ASSERT_TRUE(restart_helper());
  wait();
  cycle();
  s = status();
  EXPECT_TRUE(s.helper);
  EXPECT_EQ(conn_state_text(s.state), "tunel") << s.detail;
  EXPECT_EQ(s.detail, "Conectado pelo túnel Varnel Tavo.");
}

// The server takes 30 s over the heartbeat: the heartbeat gives up at its own time-out, so the
// cycle ends and the next one probes and decides while the server still holds that heartbeat.
TEST_F(SupervisorIntegrationTest, SlowHeartbeat_EndsAtItsTimeOutAndTheCyclesGoOn) {
  server.control("delay", {{"ms", 30000}, {"path", "/api/client/heartbeat"}});
  start(server.policy());
  const auto began = std::chrono::steady_clock::now();
  cycle();
  const auto took = std::chrono::steady_clock::now() - began;
  // The heartbeat's time-out plus a wide margin for the cycle's other (prompt) requests, and far
  // below the server's 30 s.
  EXPECT_LT(took, API_CALL_TIMEOUT + 10s);
  ConnStatus s = status();
  EXPECT_EQ(conn_state_text(s.state), "direto");
  EXPECT_EQ(s.detail, "Conectado.");
  EXPECT_EQ(received("GET", "/api/health").first, 1);
  // The configuration refresh, which comes after the heartbeat, was not held back either.
  EXPECT_EQ(received("GET", "/api/client/config").first, 1);

  // The next cycle looks again at once.
  wait();
  cycle();
  s = status();
  EXPECT_EQ(conn_state_text(s.state), "direto");
  EXPECT_EQ(received("GET", "/api/health").first, 2);
  EXPECT_EQ(received("GET", "/api/client/config").first, 1);
  // Still held by the server: not answered yet.
  EXPECT_EQ(received("POST", "/api/client/heartbeat").first, 0);
  EXPECT_EQ(shell->notices.size(), 0u);
}

// The log folder on a read-only file system (a mount seen only by the supervisor's thread, in a
// private mount namespace): the cycles, the revocation and its notice go on as usual and no line
// reaches the folder; nothing else is shown.
TEST_F(SupervisorIntegrationTest, ReadOnlyLogFolder_CyclesAndRevocationGoOnWithoutLogging) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::filesystem::path dir = log_folder();
  std::filesystem::create_directories(dir);
  // Runs on the supervisor's thread, which is where its log lines are written.
  auto on_loop = [this](std::function<bool()> what) {
    return runner_.run([what = std::move(what)]() -> asio::awaitable<bool> { co_return what(); }());
  };
  ASSERT_TRUE(on_loop([&dir] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
  })) << std::strerror(errno);
  ASSERT_FALSE(on_loop([&dir] { return std::ofstream(dir / "probe").good(); }));

  start(server.policy());
  cycle();
  EXPECT_EQ(conn_state_text(status().state), "direto");
  server.control("tokens", {{"revoke", std::string(TOKEN)}, {"status", 401}});
  for (int i = 0; i < 6 && vault_get(*vault, DEVICE_TOKEN); ++i) {
    wait();
    cycle();
  }
  EXPECT_FALSE(vault_get(*vault, DEVICE_TOKEN));
  const ConnStatus s = status();
  EXPECT_FALSE(s.enrolled);
  EXPECT_EQ(conn_state_text(s.state), "direto");
  EXPECT_EQ(s.detail, "Conectado.");
  // The revocation's own notice, and nothing about the log.
  ASSERT_EQ(shell->notices.size(), 1u);
  EXPECT_EQ(shell->notices[0].first, REVOKED_NOTICE_TITLE);
  EXPECT_TRUE(on_loop([&dir] { return std::filesystem::is_empty(dir); }));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace tavo
