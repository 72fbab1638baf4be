// Tunnel bring-up from the client's vault in Credential Manager to the helper running as a real
// service under Wine's service control manager, over the real pipe: the client program lies beside
// the helper as VarnelTavo.exe (the one caller the helper serves), and WireGuard for Windows is the
// recording stand-in in the helper's wireguard folder. What the client wrote is what the helper
// handed to wireguard.exe; a configuration the helper refuses ends in its own words.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/src/connection/tunnel.h"
#include "app/src/device/crypto.h"
#include "app/src/device/device_config.h"
#include "app/src/device/enrollment.h"
#include "app/src/device/vault.h"
#include "common/base64.h"
#include "common/helper_protocol.h"
#include "common/run_command.h"
#include "tavo/build_config.h"
#include "tests/windows/win_support.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

std::string u8(const fs::path& p) { return narrow(p.wstring()); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The helper installed as the service from a folder of its own, removed again at the end.
class InstalledHelperWin {
 public:
  InstalledHelperWin() {
    install_ = dir_.path() / L"Varnel Tavo";
    const auto build = wintest::own_dir();
    fs::create_directories(install_ / L"wireguard");
    fs::copy_file(build.parent_path().parent_path() / L"helper" / L"src" / L"VarnelTavoHelper.exe",
                  install_ / L"VarnelTavoHelper.exe");
    fs::copy_file(build / L"tavo_vault_test_client.exe", install_ / L"VarnelTavo.exe");
    // The system's tools are Wine's own (stubs that answer); only wireguard.exe records its calls.
    wintest::place_standin(install_ / L"wireguard", L"wireguard.exe");
    std::ofstream(install_ / L"standin-calls.txt").flush();
    installed_ = run_command(u8(install_ / L"VarnelTavoHelper.exe"), {"install"});
  }
  // All that install made goes, the CA in the machine's Root store and the data folder included: the
  // next test in this Wine prefix starts from a machine without the helper.
  ~InstalledHelperWin() {
    (void)run_command(u8(install_ / L"VarnelTavoHelper.exe"), {"uninstall", "--remove-ca", "--purge"});
  }
  InstalledHelperWin(const InstalledHelperWin&) = delete;
  InstalledHelperWin& operator=(const InstalledHelperWin&) = delete;

  [[nodiscard]] const CommandOutcome& installed() const { return installed_; }
  // What the installed client printed for `bring-up` over the service's pipe.
  [[nodiscard]] std::string bring_up() const {
    return run_command(u8(install_ / L"VarnelTavo.exe"), {"bring-up", std::string(PIPE_NAME)}).output;
  }
  // The service has started once its pipe is there.
  [[nodiscard]] static bool serving() {
    const std::wstring pipe = widen(std::string(PIPE_NAME));
    for (int i = 0; i < 300; ++i) {
      if (WaitNamedPipeW(pipe.c_str(), 100) || GetLastError() == ERROR_SEM_TIMEOUT) return true;
      Sleep(50);
    }
    return false;
  }
  [[nodiscard]] std::vector<std::vector<std::string>> wireguard_calls() const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : wintest::recorded_calls(install_ / L"standin-calls.txt"))
      if (!call.empty() && call[0] == "wireguard") out.push_back(call);
    return out;
  }

 private:
  wintest::TempDir dir_;
  fs::path install_;
  CommandOutcome installed_;
};

class TunnelWin : public ::testing::Test {
 protected:
  void SetUp() override { vault_clear(*vault); }
  void TearDown() override { vault_clear(*vault); }

  // The device's secrets as enrollment leaves them: a fresh key, a token, the configuration.
  std::string store(const DeviceConfig& config) {
    auto pair = generate_keypair();
    EXPECT_TRUE(pair.has_value());
    const std::string key = base64_encode(pair->private_key);
    EXPECT_TRUE(vault_set(*vault, DEVICE_TOKEN, "tok-0123456789abcdef-windows").has_value());
    EXPECT_TRUE(vault_set(*vault, WG_PRIVATE_KEY, key).has_value());
    EXPECT_TRUE(vault_set(*vault, TUNNEL_CONFIG, write_device_config(config)).has_value());
    return key;
  }
  // The deployment's rules: an address in the tunnel network, a route the helper allows, and an
  // endpoint literal (no lookup).
  static DeviceConfig config_for_helper() {
    const std::string_view route = build::ALLOWED_ROUTES[2];  // the first host of the tunnel network
    DeviceConfig config;
    config.address = std::string(route.substr(0, route.rfind('.'))) + ".5/32";
    config.server_public_key = "uG7UFWvImxjB2rWGFWe8/Qw5Uf2CFzeu9PYw2vQ+2Ck=";
    config.endpoints = {"10.99.0.2:51820"};
    config.allowed_ips = {std::string(route)};
    return config;
  }

  std::unique_ptr<Vault> vault = make_platform_vault();
};

TEST_F(TunnelWin, BringUp_FromTheVaultToTheHelperService) {
  struct Case {
    const char* name;
    bool allowed_networks;
    std::string printed;  // by the client (trimmed)
  };
  const Case cases[] = {
      {"accepted", true, "OK"},
      {"no allowed networks", false, "ERR Configuração recusada: valor não permitido em peer: AllowedIPs"},
  };
  InstalledHelperWin helper;
  ASSERT_TRUE(helper.installed().success) << helper.installed().output;
  ASSERT_TRUE(helper.serving());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig config = config_for_helper();
    if (!c.allowed_networks) config.allowed_ips.clear();
    const std::string key = store(config);
    const auto before = helper.wireguard_calls().size();
    EXPECT_EQ(helper.bring_up(), c.printed);
    const auto calls = helper.wireguard_calls();
    if (!c.allowed_networks) {
      EXPECT_EQ(calls.size(), before) << "wireguard.exe ran for a refused configuration";
      continue;
    }
    // The old tunnel's removal, then the install of the file the helper wrote: the client's text.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before],
              (std::vector<std::string>{"wireguard", "/uninstalltunnelservice", "VarnelTavo"}));
    ASSERT_EQ(calls[before + 1].size(), 3u);
    EXPECT_EQ(calls[before + 1][1], "/installtunnelservice");
    EXPECT_EQ(read_text(fs::path(widen(calls[before + 1][2]))),
              wireguard_config_text(key, config, "10.99.0.2:51820"));
  }
}

}  // namespace
}  // namespace tavo
