// The helper as a real Windows service under Wine's service control manager: installed by its own
// "install", answering the real client link over the real pipe, refusing another program, keeping
// running the tools with exactly their arguments, and removed by
// "uninstall". The tools Wine lacks are the recording stand-in, placed beside the helper, where
// the program search looks first. And tunnel_up in this process with a WireGuard that hangs.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/run_command.h"
#include "helper/src/ca.h"
#include "helper/src/tunnel.h"
#include "tests/windows/win_support.h"

namespace tavo::helper {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

std::string u8(const fs::path& p) { return narrow(p.wstring()); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The service does not get our environment: Wine gives services %ProgramData% = C:\users\Public,
// its other processes C:\ProgramData. The service's data folder is where it logged its start.
const fs::path kInstallData = fs::path(L"C:\\ProgramData") / L"Varnel" / L"Tavo";
std::optional<fs::path> service_data_dir() {
  for (const auto* root : {L"C:\\ProgramData", L"C:\\users\\Public"}) {
    const auto dir = fs::path(root) / L"Varnel" / L"Tavo";
    if (read_text(dir / L"logs" / L"helper.log").find("] serviço iniciado\n") != std::string::npos)
      return dir;
  }
  return std::nullopt;
}

DWORD service_state() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return 0;
  SC_HANDLE s = OpenServiceW(m, L"VarnelTavoHelper", SERVICE_QUERY_STATUS);
  DWORD state = 0;
  if (s) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(s, &status)) state = status.dwCurrentState;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return state;
}

// A configuration the deployment's rules accept.
std::string tunnel_config() {
  const TunnelRules rules;
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  return "[Interface]\nPrivateKey = " + key + "\nAddress = " + std::string(rules.network_prefix()) +
         ".9/32\n\n[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + std::string(rules.allowed_routes[0]) +
         "\nEndpoint = vpn.varnel.com.br:51820\n";
}

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    Sleep(50);
  }
  return false;
}

class HelperServiceWin : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir.path() / L"Varnel Tavo";
    fs::create_directories(install / L"wireguard");
    const auto build = wintest::own_dir();
    fs::copy_file(build.parent_path().parent_path() / L"helper" / L"src" / L"VarnelTavoHelper.exe",
                  install / L"VarnelTavoHelper.exe");
    fs::copy_file(build / L"tavo_client_probe.exe", install / L"VarnelTavo.exe");
    fs::copy_file(build / L"tavo_client_probe.exe", install / L"Outro.exe");
    for (const auto* tool : {L"netsh.exe", L"certutil.exe", L"icacls.exe", L"sc.exe"})
      wintest::place_standin(install, tool);
    wintest::place_standin(install / L"wireguard", L"wireguard.exe");
    std::ofstream(install / L"standin-calls.txt").flush();
  }

  CommandOutcome helper(std::vector<std::string> args) {
    return run_command(u8(install / L"VarnelTavoHelper.exe"), args);
  }
  std::string client(const std::wstring& exe, std::vector<std::string> args) {
    return run_command(u8(install / exe), args).output;
  }
  Calls take_calls() {
    auto calls = wintest::recorded_calls(install / L"standin-calls.txt");
    std::ofstream(install / L"standin-calls.txt", std::ios::trunc).flush();
    return calls;
  }

  wintest::TempDir dir;
  fs::path install;
};

TEST_F(HelperServiceWin, InstallServeToolsUninstall) {
  const auto thumbprint = ca_thumbprint(build::INTERNAL_CA_PEM);
  ASSERT_TRUE(thumbprint);
  const std::string client_exe = u8(install / L"VarnelTavo.exe");

  // Started by hand without a role: not a service run.
  const auto by_hand = helper({});
  EXPECT_FALSE(by_hand.success);
  EXPECT_TRUE(by_hand.output.starts_with(
      "Este programa é um serviço do Windows. Use: VarnelTavoHelper.exe install | uninstall | --console ("))
      << by_hand.output;

  // install: the service, the firewall rule for the client, the CA.
  const auto installed = helper({"install"});
  ASSERT_TRUE(installed.success) << installed.output;
  EXPECT_EQ(installed.output, "Serviço instalado e iniciado. CA: CA instalada");
  EXPECT_EQ(take_calls(),
            (Calls{{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Varnel Tavo"},
                   {"netsh", "advfirewall", "firewall", "add", "rule", "name=Varnel Tavo", "dir=in",
                    "action=allow", "program=" + client_exe, "enable=yes", "profile=any"},
                   {"certutil", "-addstore", "-f", "Root", u8(kInstallData / L"varnel-internal-ca.crt")}}));
  ASSERT_TRUE(eventually([] { return service_state() == SERVICE_RUNNING; }));
  std::optional<fs::path> data;
  ASSERT_TRUE(eventually([&] { return (data = service_data_dir()).has_value(); }));
  const fs::path kDataDir = *data;
  const fs::path kHelperLog = kDataDir / L"logs" / L"helper.log";

  // The real client link, over the real pipe, to the service.
  std::string reply;
  ASSERT_TRUE(eventually([&] { return (reply = client(L"VarnelTavo.exe", {"ping"})) == "ok\tpong\tnull"; }))
      << reply;

  // Another program in the same folder: closed without a reply, and logged.
  const auto log_before = read_text(kHelperLog).size();
  reply = client(L"Outro.exe", {"ping"});
  EXPECT_TRUE(reply.starts_with("error\t")) << reply;
  EXPECT_NE(read_text(kHelperLog)
                .find("] chamador recusado (não é o programa instalado): "
                      "executável diferente do cliente instalado\n",
                      log_before),
            std::string::npos);

  // The tunnel and CA requests, each with exactly its tools' arguments.
  const std::string config = tunnel_config();
  std::ofstream(dir.path() / L"tunnel.conf", std::ios::binary) << config;
  const std::string wg = u8(install / L"wireguard" / L"wireguard.exe");
  const std::string conf = u8(kDataDir / L"tunnel" / L"VarnelTavo.conf");
  const std::string wg_service = "WireGuardTunnel$VarnelTavo";
  take_calls();
  EXPECT_EQ(client(L"VarnelTavo.exe", {"tunnel_up", u8(dir.path() / L"tunnel.conf")}),
            "ok\tTúnel ativado\tnull");
  EXPECT_EQ(take_calls(), (Calls{{"icacls", u8(kDataDir / L"tunnel"), "/inheritance:r", "/grant:r",
                                  "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"},
                                 {"wireguard", "/uninstalltunnelservice", "VarnelTavo"},
                                 {"sc", "query", wg_service},
                                 {"wireguard", "/installtunnelservice", conf},
                                 {"sc", "config", wg_service, "start=", "demand"}}));
  EXPECT_EQ(read_text(kDataDir / L"tunnel" / L"VarnelTavo.conf"), config);

  EXPECT_EQ(client(L"VarnelTavo.exe", {"tunnel_status"}), "ok\t\t{\"running\":false}");
  EXPECT_EQ(take_calls(), (Calls{{"sc", "query", wg_service}}));

  EXPECT_EQ(client(L"VarnelTavo.exe", {"tunnel_down"}), "ok\tTúnel desligado\tnull");
  EXPECT_EQ(take_calls(), (Calls{{"wireguard", "/uninstalltunnelservice", "VarnelTavo"}}));
  EXPECT_FALSE(fs::exists(kDataDir / L"tunnel" / L"VarnelTavo.conf"));

  EXPECT_EQ(client(L"VarnelTavo.exe", {"ca_installed"}), "ok\t\t{\"installed\":true}");
  EXPECT_EQ(take_calls(), (Calls{{"certutil", "-store", "Root", *thumbprint}}));
  EXPECT_EQ(client(L"VarnelTavo.exe", {"install_ca"}), "ok\tCA instalada\tnull");
  EXPECT_EQ(take_calls(),
            (Calls{{"certutil", "-addstore", "-f", "Root", u8(kDataDir / L"varnel-internal-ca.crt")}}));

  // uninstall --remove-ca: tunnel, firewall rule, CA (and a look whether it went, for the log), then
  // the service.
  const auto removed = helper({"uninstall", "--remove-ca"});
  ASSERT_TRUE(removed.success) << removed.output;
  EXPECT_EQ(removed.output, "Serviço removido");
  EXPECT_EQ(take_calls(), (Calls{{"wireguard", "/uninstalltunnelservice", "VarnelTavo"},
                                 {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Varnel Tavo"},
                                 {"certutil", "-delstore", "Root", *thumbprint},
                                 {"certutil", "-store", "Root", *thumbprint}}));
  EXPECT_TRUE(eventually([] { return service_state() == 0; }));
  // The stop control ended serve at once and the service reported its stop.
  EXPECT_TRUE(
      eventually([&] { return read_text(kHelperLog).find("] serviço parado\n") != std::string::npos; }));
  EXPECT_EQ(helper({"uninstall"}).output, "O serviço não estava instalado");
}

// WireGuard for Windows that never answers: each call is cut off at its limit, the tunnel_up
// answers with what hung, and no wireguard.exe is left.
TEST(HelperToolsWin, WireGuardThatHangs_IsCutOffAndTunnelUpAnswers) {
  wintest::TempDir dir;
  const auto wg = wintest::place_standin(dir.path() / L"wireguard", L"wireguard.exe");
  wintest::ScopedEnv data("ProgramData", dir.path().wstring());
  wintest::ScopedEnv log("TAVO_STANDIN_LOG", (dir.path() / L"calls.txt").wstring());
  wintest::ScopedEnv gate("TAVO_STANDIN_WAIT_WIREGUARD", (dir.path() / L"never").wstring());
  HelperContext context;
  context.data_dir = dir.path() / L"Varnel" / L"Tavo";
  context.self_path = dir.path() / L"VarnelTavoHelper.exe";
  context.tool_limit_for_test = std::chrono::seconds(1);

  EXPECT_EQ(tunnel_up(tunnel_config(), context),
            Response::failure("Falha ao subir o túnel: " + u8(wg) + " não terminou em 1 s: interrompido"));
  EXPECT_FALSE(fs::exists(tunnel_conf_path(context)));
  const auto calls = wintest::recorded_calls(dir.path() / L"calls.txt");
  ASSERT_EQ(calls.size(), 2u);  // the old tunnel's removal and the install, each cut off
  EXPECT_EQ(calls[0], (std::vector<std::string>{"wireguard", "/uninstalltunnelservice", "VarnelTavo"}));
  EXPECT_EQ(calls[1][1], "/installtunnelservice");
  EXPECT_TRUE(wintest::process_ends(L"wireguard.exe"));
}

}  // namespace
}  // namespace tavo::helper
