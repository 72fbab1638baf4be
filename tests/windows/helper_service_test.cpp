// The helper as a real Windows service under Wine's service control manager: installed by its own
// "install", answering the real client link over the real pipe, refusing another program, running
// the tools with exactly their arguments, and removed by "uninstall". The system tools that Wine only
// stubs (netsh, sc) are the recording stand-in in their place in the system folder; wireguard.exe is
// the stand-in in the helper's wireguard folder. Programs named like the system tools planted in the
// current folder and beside the helper must never run. The CA is read back from the machine's Root
// store with crypt32, which is real under Wine. And tunnel_up in this process with a WireGuard that
// hangs.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "common/run_command.h"
#include "helper/src/ca.h"
#include "helper/src/tunnel.h"
#include "tests/windows/win_support.h"

namespace tavo {
// A reply as the tests print it when it is not the expected one.
inline void PrintTo(const Response& r, std::ostream* os) {
  *os << (r.ok ? "ok: " : "falha: ") << r.message << (r.data ? " " + r.data->dump() : "");
}
}  // namespace tavo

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
const fs::path kWineServiceData = fs::path(L"C:\\users\\Public") / L"Varnel" / L"Tavo";
std::optional<fs::path> service_data_dir() {
  for (const auto& dir : {kInstallData, kWineServiceData}) {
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

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    Sleep(50);
  }
  return false;
}

// Stops the service and starts it again, as the service control manager does at a reboot.
bool restart_service() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return false;
  SC_HANDLE s = OpenServiceW(m, L"VarnelTavoHelper", SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
  bool ok = s != nullptr;
  if (ok) {
    SERVICE_STATUS status{};
    (void)ControlService(s, SERVICE_CONTROL_STOP, &status);
    ok = eventually([] { return service_state() == SERVICE_STOPPED; }) && StartServiceW(s, 0, nullptr) &&
         eventually([] { return service_state() == SERVICE_RUNNING; });
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return ok;
}

// Whether the machine's Root store holds the certificate with this SHA-1 thumbprint (hex), read
// from the local machine's registry store as Windows' own verifier reads it.
bool machine_root_holds(const std::string& thumbprint) {
  BYTE hash[20] = {};
  for (std::size_t i = 0; i < 20; ++i)
    hash[i] = static_cast<BYTE>(std::stoi(thumbprint.substr(i * 2, 2), nullptr, 16));
  HCERTSTORE store = CertOpenStore(
      CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"Root");
  if (!store) return false;
  CRYPT_HASH_BLOB blob{20, hash};
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
  if (found) CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
  return found != nullptr;
}

// A configuration the deployment's rules accept.
std::string tunnel_config() {
  const TunnelRules rules;
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  return "[Interface]\nPrivateKey = " + key + "\nAddress = " + std::string(rules.network_prefix()) +
         ".9/32\n\n[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + std::string(rules.allowed_routes[0]) +
         "\nEndpoint = vpn.varnel.com.br:51820\n";
}

void remove_data_folders() {
  std::error_code ec;
  for (const auto& dir : {kInstallData, kWineServiceData}) fs::remove_all(dir.parent_path(), ec);
}

class HelperServiceWin : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_data_folders();
    install = dir.path() / L"Varnel Tavo";
    fs::create_directories(install / L"wireguard");
    const auto build = wintest::own_dir();
    fs::copy_file(build.parent_path().parent_path() / L"helper" / L"src" / L"VarnelTavoHelper.exe",
                  install / L"VarnelTavoHelper.exe");
    fs::copy_file(build / L"tavo_client_probe.exe", install / L"VarnelTavo.exe");
    fs::copy_file(build / L"tavo_client_probe.exe", install / L"Outro.exe");
    // Beside the helper, programs named like the system's tools: the program search looks there first.
    beside = wintest::plant_tools(install);
    wintest::place_standin(install / L"wireguard", L"wireguard.exe");
  }
  void TearDown() override {
    (void)helper({"uninstall", "--remove-ca"});
    remove_data_folders();
  }

  CommandOutcome helper(std::vector<std::string> args) {
    return run_command(u8(install / L"VarnelTavoHelper.exe"), args);
  }
  std::string client(const std::wstring& exe, std::vector<std::string> args) {
    return run_command(u8(install / exe), args).output;
  }
  // What the system tools and wireguard.exe recorded since the last call, in their order.
  Calls take_calls() {
    auto calls = wintest::recorded_calls(calls_log);
    std::ofstream(calls_log, std::ios::trunc).flush();
    return calls;
  }
  // Installed and serving the client; the service's data folder.
  fs::path install_and_serve() {
    const auto installed = helper({"install"});
    EXPECT_TRUE(installed.success) << installed.output;
    EXPECT_TRUE(eventually([] { return service_state() == SERVICE_RUNNING; }));
    std::optional<fs::path> data;
    EXPECT_TRUE(eventually([&] { return (data = service_data_dir()).has_value(); }));
    std::string reply;
    EXPECT_TRUE(eventually([&] { return (reply = client(L"VarnelTavo.exe", {"ping"})) == "ok\tpong\tnull"; }))
        << reply;
    return data.value_or(fs::path());
  }

  wintest::TempDir dir;
  fs::path calls_log = dir.path() / L"calls.txt";
  wintest::SystemToolStandins system_tools{{L"netsh", L"sc"}, calls_log};
  fs::path install;
  fs::path beside;
};

TEST_F(HelperServiceWin, InstallServeToolsUninstall) {
  const auto thumbprint = ca_thumbprint(build::INTERNAL_CA_PEM);
  ASSERT_TRUE(thumbprint);
  ASSERT_FALSE(machine_root_holds(*thumbprint));
  const std::string client_exe = u8(install / L"VarnelTavo.exe");

  // Started by hand without a role: not a service run.
  const auto by_hand = helper({});
  EXPECT_FALSE(by_hand.success);
  EXPECT_TRUE(by_hand.output.starts_with(
      "Este programa é um serviço do Windows. Use: VarnelTavoHelper.exe install | uninstall | --console ("))
      << by_hand.output;

  // install: the service, the firewall rule for the client, the CA in the machine's Root store.
  const auto installed = helper({"install"});
  ASSERT_TRUE(installed.success) << installed.output;
  EXPECT_EQ(installed.output, "Serviço instalado e iniciado. CA: CA instalada");
  EXPECT_EQ(take_calls(),
            (Calls{{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Varnel Tavo"},
                   {"netsh", "advfirewall", "firewall", "add", "rule", "name=Varnel Tavo", "dir=in",
                    "action=allow", "program=" + client_exe, "enable=yes", "profile=any"}}));
  EXPECT_TRUE(machine_root_holds(*thumbprint));
  EXPECT_EQ(read_text(kInstallData / L"varnel-internal-ca.crt"), build::INTERNAL_CA_PEM);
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

  // The tunnel requests, each with exactly its tools' arguments; the tunnel folder gets its ACL from
  // the helper itself, not from a tool.
  const std::string config = tunnel_config();
  std::ofstream(dir.path() / L"tunnel.conf", std::ios::binary) << config;
  const std::string conf = u8(kDataDir / L"tunnel" / L"VarnelTavo.conf");
  const std::string wg_service = "WireGuardTunnel$VarnelTavo";
  take_calls();
  EXPECT_EQ(client(L"VarnelTavo.exe", {"tunnel_up", u8(dir.path() / L"tunnel.conf")}),
            "ok\tTúnel ativado\tnull");
  EXPECT_EQ(take_calls(), (Calls{{"wireguard", "/uninstalltunnelservice", "VarnelTavo"},
                                 {"sc", "query", wg_service},
                                 {"wireguard", "/installtunnelservice", conf},
                                 {"sc", "config", wg_service, "start=", "demand"}}));
  EXPECT_EQ(read_text(kDataDir / L"tunnel" / L"VarnelTavo.conf"), config);

  EXPECT_EQ(client(L"VarnelTavo.exe", {"tunnel_status"}), "ok\t\t{\"running\":false}");
  EXPECT_EQ(take_calls(), (Calls{{"sc", "query", wg_service}}));

  EXPECT_EQ(client(L"VarnelTavo.exe", {"tunnel_down"}), "ok\tTúnel desligado\tnull");
  EXPECT_EQ(take_calls(), (Calls{{"wireguard", "/uninstalltunnelservice", "VarnelTavo"}}));
  EXPECT_FALSE(fs::exists(kDataDir / L"tunnel" / L"VarnelTavo.conf"));

  // The CA requests ask the store itself: no tool runs.
  EXPECT_EQ(client(L"VarnelTavo.exe", {"ca_installed"}), "ok\t\t{\"installed\":true}");
  EXPECT_EQ(client(L"VarnelTavo.exe", {"install_ca"}), "ok\tCA instalada\tnull");
  EXPECT_EQ(take_calls(), Calls{});
  EXPECT_TRUE(machine_root_holds(*thumbprint));

  // uninstall --remove-ca: tunnel, firewall rule, CA (and a look in the store whether it went, through
  // crypt32 like the removal: no tool runs for either), then the service; each said in the log.
  const auto install_log = kInstallData / L"logs" / L"helper.log";
  const auto install_log_before = read_text(install_log).size();
  const auto removed = helper({"uninstall", "--remove-ca"});
  ASSERT_TRUE(removed.success) << removed.output;
  EXPECT_EQ(removed.output, "Serviço removido; CA removida");
  EXPECT_EQ(take_calls(),
            (Calls{{"wireguard", "/uninstalltunnelservice", "VarnelTavo"},
                   {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Varnel Tavo"}}));
  EXPECT_FALSE(machine_root_holds(*thumbprint));
  const auto said = read_text(install_log).substr(install_log_before);
  for (const std::string& line : std::vector<std::string>{
           "] túnel derrubado (serviço removido: true)\n", "] regra de firewall: removida\n",
           "] CA " + *thumbprint + ": removida\n", "] serviço removido\n"})
    EXPECT_NE(said.find(line), std::string::npos) << line << said;
  EXPECT_TRUE(eventually([] { return service_state() == 0; }));
  // The stop control ended serve at once and the service reported its stop.
  EXPECT_TRUE(
      eventually([&] { return read_text(kHelperLog).find("] serviço parado\n") != std::string::npos; }));
  EXPECT_EQ(helper({"uninstall"}).output, "O serviço não estava instalado");
  // The data folder stays unless asked for.
  EXPECT_TRUE(fs::exists(kInstallData / L"varnel-internal-ca.crt"));
  EXPECT_EQ(wintest::recorded_calls(beside), Calls{});
}

// An administrator runs install and uninstall from a folder that holds programs named like the system
// tools (Downloads, say), with more of them beside the helper: none of them runs, only the system's own.
TEST_F(HelperServiceWin, ToolsPlantedInTheCurrentFolderOrBesideTheHelper_NeverRun) {
  const auto downloads = dir.path() / L"Downloads";
  const auto planted = wintest::plant_tools(downloads);
  {
    wintest::ScopedCurrentDir current(downloads);
    const auto installed = helper({"install"});
    EXPECT_TRUE(installed.success) << installed.output;
    EXPECT_TRUE(eventually([] { return service_state() == SERVICE_RUNNING; }));
    const auto removed = helper({"uninstall", "--remove-ca"});
    EXPECT_EQ(removed.output, "Serviço removido; CA removida");
  }
  EXPECT_EQ(wintest::recorded_calls(planted), Calls{});
  EXPECT_EQ(wintest::recorded_calls(beside), Calls{});
  const auto calls = take_calls();
  EXPECT_EQ(std::ranges::count_if(calls, [](const auto& c) { return c.at(0) == "netsh"; }), 3)
      << calls.size();
}

// The installed client, or its folder, that others may change is refused by install; the service
// that finds it so serves no one until it is mended. (Wine keeps of a DACL only what maps to the
// Unix mode bits: Everyone's write shows, an owner or a grant to Users does not; the descriptors
// Windows gives are judged in helper_security_test.cpp.)
TEST_F(HelperServiceWin, ClientThatOthersMayChange_IsRefusedByInstallAndByTheService) {
  const auto client_exe = install / L"VarnelTavo.exe";
  for (const auto& [target, what] :
       {std::pair{client_exe, std::string("cliente")}, std::pair{install, std::string("pasta do cliente")}}) {
    ASSERT_TRUE(wintest::grant_everyone_full_control(target));
    const auto refused = helper({"install"});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.output,
              "Instalação recusada: " + what + " gravável por outros usuários: " + u8(target) + " (Todos)");
    EXPECT_EQ(service_state(), 0u);
    ASSERT_TRUE(wintest::keep_to_administrators(target));
  }

  const auto data = install_and_serve();
  ASSERT_TRUE(wintest::grant_everyone_full_control(client_exe));
  const auto log = data / L"logs" / L"helper.log";
  const auto before = read_text(log).size();
  const auto reply = client(L"VarnelTavo.exe", {"ping"});
  EXPECT_TRUE(reply.starts_with("error\t")) << reply;
  EXPECT_NE(
      read_text(log).find("] chamador recusado (não é o programa instalado): cliente gravável por outros "
                          "usuários: " +
                              u8(client_exe) + " (Todos)\n",
                          before),
      std::string::npos)
      << read_text(log).substr(before);
  ASSERT_TRUE(wintest::keep_to_administrators(client_exe));
  EXPECT_EQ(client(L"VarnelTavo.exe", {"ping"}), "ok\tpong\tnull");
}

// A data folder that others may write to: install takes it back for the system and administrators
// (a file someone else could have written there stops it); the service that starts on one says so in
// its log and serves no one. (Wine cannot show the owner, the grant to Users or the protected flag:
// it keeps only whether others may write.)
TEST_F(HelperServiceWin, DataFolderThatOthersMayWrite_IsTakenBackByInstall_AndRefusedByTheService) {
  fs::create_directories(kInstallData / L"logs");
  ASSERT_TRUE(wintest::grant_everyone_full_control(kInstallData.parent_path()));
  ASSERT_TRUE(wintest::grant_everyone_full_control(kInstallData));
  ASSERT_TRUE(wintest::grant_everyone_full_control(kInstallData / L"logs"));
  ASSERT_TRUE(wintest::everyone_may_write(kInstallData));

  // A policy.json that anyone may rewrite: refused, and nothing changed.
  const auto policy = kInstallData / L"policy.json";
  std::ofstream(policy) << "{}";
  ASSERT_TRUE(wintest::grant_everyone_full_control(policy));
  const auto refused = helper({"install"});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.output,
            "Instalação recusada: arquivo gravável por outros usuários: " + u8(policy) + " (Todos)");
  EXPECT_TRUE(wintest::everyone_may_write(kInstallData));
  EXPECT_EQ(service_state(), 0u);
  // The administrator removes it (Wine keeps a file's DACL as it was while its folder lets Everyone
  // write, whatever DACL is set on it).
  ASSERT_TRUE(fs::remove(policy));

  const auto data = install_and_serve();
  for (const auto& folder : {kInstallData.parent_path(), kInstallData, kInstallData / L"logs"})
    EXPECT_FALSE(wintest::everyone_may_write(folder)) << u8(folder);

  // The service's folder made writable again while it runs; at its next start it refuses.
  ASSERT_TRUE(wintest::grant_everyone_full_control(data));
  ASSERT_TRUE(restart_service());
  const auto log = data / L"logs" / L"helper.log";
  ASSERT_TRUE(eventually([&] {
    return read_text(log).find(
               "] pasta de dados insegura, nenhum chamador será atendido: pasta gravável por "
               "outros usuários: " +
               u8(data) + " (Todos)\n") != std::string::npos;
  })) << read_text(log);
  const auto reply = client(L"VarnelTavo.exe", {"ping"});
  EXPECT_TRUE(reply.starts_with("error\t")) << reply;
  ASSERT_TRUE(wintest::keep_to_administrators(data));
  ASSERT_TRUE(restart_service());
  std::string served;
  EXPECT_TRUE(eventually([&] { return (served = client(L"VarnelTavo.exe", {"ping"})) == "ok\tpong\tnull"; }))
      << served;
}

// uninstall keeps the data folder; with --purge it removes it, whatever it holds, and prints its one
// message.
TEST_F(HelperServiceWin, UninstallPurge_RemovesTheDataFolderOnlyWhenAsked) {
  (void)install_and_serve();
  ASSERT_TRUE(fs::exists(kInstallData / L"varnel-internal-ca.crt"));
  fs::create_directories(kInstallData / L"pasta do administrador");
  std::ofstream(kInstallData / L"pasta do administrador" / L"nota.txt") << "x";
  std::ofstream(kInstallData / L"policy.json") << "{}";
  EXPECT_EQ(helper({"uninstall", "--remove-ca"}).output, "Serviço removido; CA removida");
  EXPECT_TRUE(fs::exists(kInstallData / L"policy.json"));

  (void)install_and_serve();
  const auto purged = helper({"uninstall", "--purge", "--remove-ca"});
  EXPECT_TRUE(purged.success);
  EXPECT_EQ(purged.output, "Serviço removido; CA removida; pasta de dados removida: " + u8(kInstallData));
  EXPECT_FALSE(fs::exists(kInstallData));
  EXPECT_EQ(helper({"uninstall", "--purge"}).output,
            "O serviço não estava instalado; pasta de dados removida: " + u8(kInstallData));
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

// The CA operations in this process against the machine's real Root store: absent, added (twice:
// replaced), found, removed.
TEST(HelperToolsWin, CaGoesIntoTheMachineRootStoreAndOutAgain) {
  wintest::TempDir dir;
  wintest::ScopedEnv data("ProgramData", dir.path().wstring());
  HelperContext context;
  context.data_dir = dir.path() / L"Varnel" / L"Tavo";
  context.self_path = dir.path() / L"VarnelTavoHelper.exe";
  const auto thumbprint = ca_thumbprint(context.ca_pem);
  ASSERT_TRUE(thumbprint);
  const auto installed = [&] { return ca_installed(context).data.value()["installed"].get<bool>(); };

  EXPECT_FALSE(installed());
  EXPECT_EQ(install_ca(context), Response::success("CA instalada"));
  EXPECT_EQ(install_ca(context), Response::success("CA instalada"));
  EXPECT_TRUE(machine_root_holds(*thumbprint));
  EXPECT_TRUE(installed());
  EXPECT_TRUE(remove_ca(context));
  EXPECT_FALSE(machine_root_holds(*thumbprint));
  EXPECT_FALSE(installed());
}

}  // namespace
}  // namespace tavo::helper
