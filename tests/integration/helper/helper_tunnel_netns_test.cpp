// A real WireGuard tunnel through the real helper: the helper runs inside a network namespace of
// its own, its peer (wireguard-go) inside a second one joined by a veth pair, and the tunnel is
// brought up, used and taken down through tunnel_up / tunnel_status / tunnel_down.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "common/run_command.h"
#include "helper/src/tunnel.h"
#include "tests/support/helper_calls.h"
#include "tests/support/installed_helper.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wireguard.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Runs a shell line; the test stops at the first failure with the command's output.
CommandOutcome sh(const std::string& line) { return run_command("sh", {"-c", line}); }

class TunnelNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "criar namespaces de rede exige root; teste ignorado";
    for (const char* tool : {"ip", "wg", "wg-quick", "wireguard-go"})
      if (!run_command("sh", {"-c", std::string("command -v ") + tool}).success)
        GTEST_SKIP() << tool << " não está instalado; teste ignorado";
    const auto id = std::to_string(::getpid());
    client_.emplace("c");
    if (!client_->created()) GTEST_SKIP() << "namespaces de rede indisponíveis; teste ignorado";
    peer_ns_ = "tavo-p" + id;
    peer_if_ = "tvp" + id;
    ASSERT_TRUE(sh("ip netns add " + peer_ns_).success);
    const std::string veth_c = "tvc" + id, veth_p = "tvq" + id;
    const auto setup =
        sh("set -e; ip link add " + veth_c + " type veth peer name " + veth_p + "; ip link set " + veth_c +
           " netns " + client_->name() + "; ip link set " + veth_p + " netns " + peer_ns_ + "; ip -n " +
           client_->name() + " addr add 10.99.0.1/24 dev " + veth_c + "; ip -n " + peer_ns_ +
           " addr add 10.99.0.2/24 dev " + veth_p + "; for n in " + client_->name() + " " + peer_ns_ +
           "; do ip -n $n link set lo up; done; ip -n " + client_->name() + " link set " + veth_c +
           " up; ip -n " + peer_ns_ + " link set " + veth_p + " up");
    ASSERT_TRUE(setup.success) << setup.output;
  }

  void TearDown() override {
    if (!client_ || !client_->created()) return;
    // Deleting the link ends the peer's wireguard-go daemon; a namespace alone would not. The client
    // namespace goes with `client_`, the same way.
    (void)sh("ip -n " + peer_ns_ + " link del " + peer_if_ + " 2>/dev/null");
    (void)sh("ip netns del " + peer_ns_);
  }

  static std::string key() { return sh("wg genkey").output; }
  static std::string public_of(const std::string& private_key) {
    return sh("echo " + private_key + " | wg pubkey").output;
  }

  // The far end: wireguard-go in the peer namespace at the first host of the tunnel network.
  void start_peer(const std::string& private_key, const std::string& client_public) {
    test::write_file(keys_ / "peer.key", private_key + "\n");
    const auto in = "ip netns exec " + peer_ns_ + " ";
    const auto r =
        sh("set -e; " + in + "env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go " + peer_if_ +
           " 2>/dev/null; " + in + "wg set " + peer_if_ + " private-key " + (keys_ / "peer.key").string() +
           " listen-port 51820 peer " + client_public + " allowed-ips 10.77.0.5/32; " + in +
           "ip addr add 10.77.0.1/32 dev " + peer_if_ + "; " + in + "ip link set " + peer_if_ + " up; " + in +
           "ip route add 10.77.0.5/32 dev " + peer_if_);
    ASSERT_TRUE(r.success) << r.output;
  }

  std::optional<test::TunnelNamespace> client_;
  std::string peer_ns_, peer_if_;
  test::TempDir keys_;
};

bool running(const std::string& endpoint) {
  auto r = test::call_helper(endpoint, Request::tunnel_status());
  return r && r->data && (*r->data)["running"] == true;
}

TEST_F(TunnelNamespaces, TunnelComesUpCarriesTrafficAndGoesDown) {
  const auto client_key = key(), peer_key = key();
  start_peer(peer_key, public_of(client_key));

  test::InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  helper.start({{"TAVO_DEV", "1"}}, {}, client_->prefix());
  ASSERT_TRUE(helper.wait_ready());
  EXPECT_FALSE(running(helper.endpoint()));

  const std::string config = "[Interface]\nPrivateKey = " + client_key +
                             "\nAddress = 10.77.0.5/32\n\n[Peer]\n" + "PublicKey = " + public_of(peer_key) +
                             "\nAllowedIPs = " + std::string(build::ALLOWED_ROUTES[2]) +
                             "\nEndpoint = 10.99.0.2:51820\n";
  ASSERT_FALSE(helper::validate_tunnel_config(config));
  auto up = test::call_helper(helper.endpoint(), Request::tunnel_up(config));
  ASSERT_TRUE(up) << up.error();
  ASSERT_EQ(*up, Response::success("Túnel ativado"));
  EXPECT_TRUE(running(helper.endpoint()));

  // The private key is readable by root only.
  struct stat st{};
  const auto conf = helper.data_dir() / "tunnel" / "VarnelTavo.conf";
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(conf.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A TCP connect to a closed port of the peer is refused, so the reset came back through the
  // tunnel; then the handshake shows in wg.
  const auto in_client = client_->prefix_line();
  const auto tcp = sh(in_client + "timeout 10 bash -c 'exec 3<>/dev/tcp/10.77.0.1/9' 2>&1");
  EXPECT_NE(tcp.output.find("Connection refused"), std::string::npos) << tcp.output;
  const auto handshake = sh(in_client + "wg show VarnelTavo latest-handshakes");
  ASSERT_TRUE(handshake.success) << handshake.output;
  EXPECT_EQ(handshake.output.find("\t0"), std::string::npos) << handshake.output;

  EXPECT_EQ(test::call_helper(helper.endpoint(), Request::tunnel_down()),
            Response::success("Túnel desligado"));
  EXPECT_FALSE(running(helper.endpoint()));
  EXPECT_FALSE(sh(in_client + "ip link show dev VarnelTavo").success);
  EXPECT_FALSE(std::filesystem::exists(conf));
  EXPECT_NE(helper.log().find("] túnel derrubado (serviço removido: true)\n"), std::string::npos)
      << helper.log();
  EXPECT_EQ(helper.stop(), 0);
}

}  // namespace
}  // namespace tavo
