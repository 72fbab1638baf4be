// The client's Windows backends against Wine's real credential store and registry.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/src/connection/adapters.h"
#include "app/src/core/autostart.h"
#include "app/src/core/monotonic.h"
#include "app/src/device/machine_id.h"
#include "app/src/device/vault.h"
#include "app/src/diagnostics/mic_consent.h"
#include "app/src/page/external_link.h"
#include "app/src/update/updater.h"
#include "tests/windows/win_support.h"

namespace tavo {
namespace {

using wintest::ScopedEnv;
using wintest::TempDir;

// ---- Credential Manager vault ----

class VaultWin : public ::testing::Test {
 protected:
  void SetUp() override { vault_clear(*vault); }
  void TearDown() override { vault_clear(*vault); }
  std::unique_ptr<Vault> vault = make_platform_vault();
};

TEST_F(VaultWin, Set_StoresGenericCredentialUnderTargetWithUtf16Secret) {
  ASSERT_TRUE(vault_set(*vault, WG_PRIVATE_KEY, "chave-ç"));
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(CredReadW(L"wg_private_key.VarnelTavo", CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_STREQ(cred->UserName, L"wg_private_key");
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  const std::wstring expected = L"chave-\u00e7";  // no terminating zero in the blob
  ASSERT_EQ(cred->CredentialBlobSize, expected.size() * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(cred->CredentialBlob), expected.size()), expected);
  CredFree(cred);
  EXPECT_EQ(vault_get(*vault, WG_PRIVATE_KEY), "chave-ç");
}

TEST_F(VaultWin, Set_ReplacesExistingEntry) {
  ASSERT_TRUE(vault_set(*vault, TUNNEL_CONFIG, "{\"a\":1}"));
  ASSERT_TRUE(vault_set(*vault, TUNNEL_CONFIG, "{\"a\":2}"));
  EXPECT_EQ(vault_get(*vault, TUNNEL_CONFIG), "{\"a\":2}");
}

TEST_F(VaultWin, EmptyOrForeignValues_ReadAsNone) {
  // Empty secret written by someone else, and a blob of an odd byte count (not UTF-16).
  for (const DWORD size : {0UL, 3UL}) {
    BYTE blob[4] = {'a', 0, 'b', 0};
    std::wstring target = L"device_token.VarnelTavo";
    std::wstring user = L"device_token";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = size;
    cred.CredentialBlob = size ? blob : nullptr;
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    ASSERT_TRUE(CredWriteW(&cred, 0));
    EXPECT_EQ(vault_get(*vault, DEVICE_TOKEN), std::nullopt) << "blob of " << size << " bytes";
  }
  EXPECT_FALSE(is_enrolled(*vault));
}

TEST_F(VaultWin, Limits_SecretOfMoreThan1280CodeUnitsRefused) {
  EXPECT_TRUE(vault_set(*vault, TUNNEL_CONFIG, std::string(1280, 'x')));
  EXPECT_EQ(vault_get(*vault, TUNNEL_CONFIG)->size(), 1280u);
  const auto refused = vault_set(*vault, TUNNEL_CONFIG, std::string(1281, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("2560"), std::string::npos) << refused.error();
}

TEST_F(VaultWin, DeleteAndClear_MissingEntriesIgnored_EnrolledNeedsBoth) {
  vault_delete(*vault, DEVICE_TOKEN);  // absent: silent
  ASSERT_TRUE(vault_set(*vault, DEVICE_TOKEN, "token-token-token-token"));
  EXPECT_FALSE(is_enrolled(*vault));
  ASSERT_TRUE(vault_set(*vault, WG_PRIVATE_KEY, std::string(43, 'A') + "="));
  EXPECT_TRUE(is_enrolled(*vault));
  vault_clear(*vault);
  EXPECT_FALSE(is_enrolled(*vault));
  PCREDENTIALW cred = nullptr;
  EXPECT_FALSE(CredReadW(L"device_token.VarnelTavo", CRED_TYPE_GENERIC, 0, &cred));
}

// ---- Registry: MachineGuid, consent ----

// Writes a value below a key for one test and puts back what was there.
class ScopedRegValue {
 public:
  ScopedRegValue(HKEY root, std::wstring key, std::wstring name)
      : root_(root), key_(std::move(key)), name_(std::move(name)) {
    DWORD type = 0, bytes = 0;
    if (RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &bytes) ==
        ERROR_SUCCESS) {
      old_.resize(bytes);
      RegGetValueW(root_, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, old_.data(), &bytes);
      old_type_ = type;
      had_ = true;
    }
  }
  ~ScopedRegValue() {
    if (had_)
      RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), old_type_, old_.data(),
                      static_cast<DWORD>(old_.size()));
    else
      RegDeleteKeyValueW(root_, key_.c_str(), name_.c_str());
  }
  ScopedRegValue(const ScopedRegValue&) = delete;
  ScopedRegValue& operator=(const ScopedRegValue&) = delete;

  void set_string(const std::wstring& data_with_zeros) const {
    ASSERT_EQ(RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), REG_SZ, data_with_zeros.data(),
                              static_cast<DWORD>(data_with_zeros.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void set_dword(DWORD v) const {
    ASSERT_EQ(RegSetKeyValueW(root_, key_.c_str(), name_.c_str(), REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
  }
  void remove() const { RegDeleteKeyValueW(root_, key_.c_str(), name_.c_str()); }

 private:
  HKEY root_;
  std::wstring key_, name_;
  std::vector<BYTE> old_;
  DWORD old_type_ = REG_SZ;
  bool had_ = false;
};

TEST(MachineGuidWin, ReadsTheInstallationsValue) {
  const auto installed = machine_guid();
  ASSERT_TRUE(installed);  // Wine's prefix has one, as every Windows installation does
  EXPECT_EQ(installed->size(), 36u) << *installed;

  ScopedRegValue value(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  value.set_string(std::wstring(L"6f1e3c0a-1111-4222-8333-944455556666\0\0", 38));
  EXPECT_EQ(machine_guid(), "6f1e3c0a-1111-4222-8333-944455556666");  // trailing zeros dropped
  value.set_dword(7);
  EXPECT_EQ(machine_guid(), std::nullopt);
  value.remove();
  EXPECT_EQ(machine_guid(), std::nullopt);
}

TEST(MicConsentWin, ReadsTheConsentStore) {
  ScopedRegValue value(
      HKEY_CURRENT_USER,
      L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone",
      L"Value");
  value.remove();
  EXPECT_EQ(microphone_consent(), MicConsent::Unknown);
  const struct {
    std::wstring stored;
    MicConsent expected;
  } cases[] = {{L"Allow", MicConsent::Allowed}, {L"ALLOW", MicConsent::Allowed},
               {L"allow", MicConsent::Allowed}, {L"Deny", MicConsent::Blocked},
               {L"", MicConsent::Blocked},      {L"Allowed", MicConsent::Blocked},
               {L"Allöw", MicConsent::Blocked}};
  for (const auto& c : cases) {
    value.set_string(c.stored + L'\0');
    EXPECT_EQ(microphone_consent(), c.expected) << narrow(c.stored);
  }
  value.set_dword(1);
  EXPECT_EQ(microphone_consent(), MicConsent::Unknown);
}

// ---- Autostart: the Run value ----

TEST(AutostartWin, RunValue_EnableDisable) {
  ScopedRegValue guard(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                       L"Varnel Tavo");
  guard.remove();
  const auto autostart = make_system_autostart(L"C:\\Program Files\\Varnel Tavo\\VarnelTavo.exe");
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  wchar_t data[512] = {};
  DWORD bytes = sizeof data;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         L"Varnel Tavo", RRF_RT_REG_SZ, nullptr, data, &bytes),
            ERROR_SUCCESS);
  EXPECT_STREQ(data, L"\"C:\\Program Files\\Varnel Tavo\\VarnelTavo.exe\" --minimized");
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable());  // already off
}

// ---- Adapter addresses ----

TEST(AdaptersWin, ListsPreferredLoopback) {
  const auto addresses = adapter_ipv4_addresses();
  ASSERT_TRUE(addresses) << addresses.error();
  bool loopback = false;
  for (const auto& a : *addresses)
    loopback = loopback || (a.address == asio::ip::address_v4::loopback() && a.preferred);
  EXPECT_TRUE(loopback);
}

// ---- open_external: Chrome, else rundll32 ----

TEST(ExternalBrowserWin, ChromeWhenInstalledElseRundll32) {
  TempDir dir;
  const auto log = dir.path() / L"calls.txt";
  ScopedEnv log_env("TAVO_STANDIN_LOG", log.wstring());
  ScopedEnv local("LocalAppData", (dir.path() / L"local").wstring());
  ScopedEnv program_files("ProgramFiles", (dir.path() / L"pf").wstring());
  ScopedEnv program_files_x86("ProgramFiles(x86)", (dir.path() / L"pf86").wstring());
  // rundll32 is found in the current folder before the system's (CreateProcess's search order).
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  wintest::place_standin(dir.path(), L"rundll32.exe");

  ASSERT_TRUE(start_external_browser("https://exemplo.com.br/a b"));
  wintest::place_standin(dir.path() / L"pf86" / L"Google" / L"Chrome" / L"Application", L"chrome.exe");
  ASSERT_TRUE(start_external_browser("https://exemplo.com.br/x?y=1"));
  std::filesystem::current_path(cwd);

  // Started detached: wait for both records.
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 200 && calls.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = wintest::recorded_calls(log);
  }
  ASSERT_EQ(calls.size(), 2u);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls[0], (std::vector<std::string>{"chrome", "https://exemplo.com.br/x?y=1"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler",
                                                "https://exemplo.com.br/a b"}));
}

// The verified update package, named without ".exe" while it downloads, starts through the shell in the
// installer's silent mode.
TEST(UpdateInstallerWin, StartsTheExeSilentlyThroughTheShell) {
  TempDir dir;
  const auto log = dir.path() / L"calls.txt";
  ScopedEnv log_env("TAVO_STANDIN_LOG", log.wstring());
  wintest::place_standin(dir.path(), L"VarnelTavo-1.3.0-instalador.exe");
  // Started while held as the updater holds it: writes and deletion refused to everyone else.
  auto held = hold_package(dir.path() / L"VarnelTavo-1.3.0-instalador.exe");
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(start_installer(**held, dir.path() / L"VarnelTavo-1.3.0-instalador", dir.path()));
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 200 && calls.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls = wintest::recorded_calls(log);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"varneltavo-1.3.0-instalador", "/S"}));
  const auto missing = start_installer(**held, dir.path() / L"nada", dir.path());
  EXPECT_FALSE(missing);
}

// ---- The stand-ins' record ----

// Programs that a test starts detached record when they get to it, possibly at the same moment: the
// two browsers above did now and then, and the second call overwrote the first one's line. Each round
// releases a crowd of held stand-ins together; with the record unlocked, seven single rounds in ten
// lost a line, and every run of five rounds did.
TEST(StandinRecord, CallsAtTheSameMoment_EachKeepsItsWholeLine) {
  constexpr int kRounds = 5;
  constexpr int kCalls = 24;
  TempDir dir;
  const auto program = wintest::place_standin(dir.path(), L"rundll32.exe");
  for (int round = 0; round < kRounds; ++round) {
    const auto log = dir.path() / ("calls-" + std::to_string(round) + ".txt");
    const auto release = dir.path() / ("release-" + std::to_string(round));
    ScopedEnv log_env("TAVO_STANDIN_LOG", log.wstring());
    ScopedEnv hold("TAVO_STANDIN_HOLD_RUNDLL32", release.wstring());
    std::vector<HANDLE> running;
    std::vector<std::vector<std::string>> expected;
    for (int i = 0; i < kCalls; ++i) {
      const std::string address = "https://exemplo.com.br/" + std::to_string(i);
      std::wstring command_line =
          L"\"" + program.wstring() + L"\" url.dll,FileProtocolHandler " + widen(address);
      STARTUPINFOW si{};
      si.cb = sizeof(si);
      PROCESS_INFORMATION pi{};
      // Wine now and then loses a new process in its start-up, before it runs any of its code, and says
      // ERROR_INTERNAL_ERROR (seen once in fifty runs of this test): that start is tried again.
      bool started = false;
      DWORD error = 0;
      for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &si, &pi) != 0;
        error = started ? 0 : GetLastError();
        if (error != ERROR_INTERNAL_ERROR) break;
      }
      if (!started) {
        ADD_FAILURE() << "CreateProcessW: " << error;
        break;
      }
      CloseHandle(pi.hThread);
      running.push_back(pi.hProcess);
      expected.push_back({"rundll32", "url.dll,FileProtocolHandler", address});
    }
    // Every one of them waits for this file: released together, they record within a millisecond or two.
    std::ofstream(release) << "\n";
    for (HANDLE p : running) {
      EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
      DWORD code = 1;
      EXPECT_TRUE(GetExitCodeProcess(p, &code));
      EXPECT_EQ(code, 0u);
      CloseHandle(p);
    }
    auto calls = wintest::recorded_calls(log);
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(calls, expected) << "round " << round;
  }
}

// ---- The clock ----

TEST(MonotonicWin, AdvancesWithTime) {
  const auto a = monotonic_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto b = monotonic_now();
  EXPECT_GE(b - a, std::chrono::milliseconds(50));
  EXPECT_LT(b - a, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tavo
