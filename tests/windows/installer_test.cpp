// The installer as an administrator runs it, in a Wine prefix of this run's own (with-wine-prefix.sh):
// the real Program Files, registry, service control manager and Start menu. Installed silently,
// installed again over itself and by the next version, removed; and an install whose helper fails.
// VarnelTavo.exe is the client's stand-in (tavo_client_probe: the real link to the helper; without a
// command it stays running, as the client does).
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/run_command.h"
#include "tavo/build_config.h"
#include "tests/windows/version_info.h"
#include "tests/windows/win_support.h"

namespace tavo::wintest {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VarnelTavo";
const std::string kVersion(build::VERSION);
const std::string kNextVersion = TAVO_TEST_NEXT_VERSION;

std::string u8(const fs::path& p) { return narrow(p.wstring()); }

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &path))) return {};
  fs::path result(path);
  CoTaskMemFree(path);
  return result;
}

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    Sleep(50);
  }
  return false;
}

// Runs the command line and waits for its end: the exit code, or none when it could not start or
// had not ended after two minutes (then it is killed).
std::optional<DWORD> run(std::wstring command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return std::nullopt;
  CloseHandle(pi.hThread);
  std::optional<DWORD> code;
  if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    DWORD c = 0;
    if (GetExitCodeProcess(pi.hProcess, &c)) code = c;
  } else {
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hProcess);
  return code;
}

std::optional<DWORD> run_setup(const std::string& file, const std::wstring& switches) {
  return run(L"\"" + (own_dir() / widen(file)).wstring() + L"\" " + switches);
}

bool key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

std::optional<std::wstring> entry_text(const wchar_t* name) {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey.c_str(), name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                   nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

std::optional<DWORD> entry_number(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey.c_str(), name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                   nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

struct Service {
  DWORD state = 0;  // 0: no such service
  DWORD pid = 0;
  std::wstring command;
};

Service service() {
  Service s;
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return s;
  if (SC_HANDLE h = OpenServiceW(m, L"VarnelTavoHelper", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &needed)) {
      s.state = status.dwCurrentState;
      s.pid = status.dwProcessId;
    }
    std::vector<BYTE> config(8192);
    if (QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                            static_cast<DWORD>(config.size()), &needed))
      s.command = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data())->lpBinaryPathName;
    CloseServiceHandle(h);
  }
  CloseServiceHandle(m);
  return s;
}

// The program a shortcut starts.
std::optional<fs::path> shortcut_target(const fs::path& lnk) {
  std::optional<fs::path> target;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return target;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(file->Load(lnk.c_str(), STGM_READ)) && SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, 0)))
      target = fs::path(path);
    file->Release();
  }
  link->Release();
  return target;
}

// A handle to the one running process started from `exe`, to see it end even when its id is reused.
HANDLE running_process(const fs::path& exe) {
  HANDLE found = nullptr;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, exe.filename().c_str()) != 0) continue;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!h) continue;
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    if (QueryFullProcessImageNameW(h, 0, image, &size) && _wcsicmp(image, exe.c_str()) == 0) {
      found = h;
    } else {
      CloseHandle(h);
    }
  }
  CloseHandle(snapshot);
  return found;
}

bool ended(HANDLE process) { return WaitForSingleObject(process, 10000) == WAIT_OBJECT_0; }

std::set<std::wstring> files_in(const fs::path& dir) {
  std::set<std::wstring> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().wstring());
  return names;
}

std::uintmax_t bytes_in(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
  return total;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The installer's message file, UTF-16 with its byte-order mark, as UTF-8.
std::string setup_log(const fs::path& temp) {
  const std::string bytes = read_bytes(temp / L"VarnelTavoSetup.log");
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return "(sem BOM UTF-16) " + bytes;
  std::wstring text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  return narrow(text);
}

class InstallerWin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    install = known_folder(FOLDERID_ProgramFiles) / L"Varnel Tavo";
    shortcut = known_folder(FOLDERID_CommonPrograms) / L"Varnel Tavo.lnk";
    client = install / L"VarnelTavo.exe";
    // Each test leaves the prefix as it found it: nothing installed.
    ASSERT_FALSE(fs::exists(install));
    ASSERT_FALSE(key_exists());
  }
  void TearDown() override { CoUninitialize(); }

  // What an install of `version` leaves: files, service, entry, shortcut, and a service that answers
  // the installed client.
  void expect_installed(const std::string& version) {
    EXPECT_EQ(files_in(install),
              (std::set<std::wstring>{L"Uninstall.exe", L"VarnelTavo.exe", L"VarnelTavoHelper.exe"}));
    const auto helper = version_info(install / L"VarnelTavoHelper.exe");
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->file_version, version);
    EXPECT_EQ(helper->product_version, version);

    ASSERT_TRUE(eventually([] { return service().state == SERVICE_RUNNING; }));
    EXPECT_EQ(service().command, L"\"" + (install / L"VarnelTavoHelper.exe").wstring() + L"\"");
    std::string reply;
    EXPECT_TRUE(eventually([&] {
      return (reply = run_command(u8(client), {"ping"}).output) == "ok\tpong\tnull";
    })) << reply;

    const std::wstring uninstaller = L"\"" + (install / L"Uninstall.exe").wstring() + L"\"";
    EXPECT_EQ(entry_text(L"DisplayName"), L"Varnel Tavo");
    EXPECT_EQ(entry_text(L"DisplayVersion"), widen(version));
    EXPECT_EQ(entry_text(L"Publisher"), L"Varnel");
    EXPECT_EQ(entry_text(L"InstallLocation"), install.wstring());
    EXPECT_EQ(entry_text(L"UninstallString"), uninstaller);
    EXPECT_EQ(entry_text(L"QuietUninstallString"), uninstaller + L" /S");
    EXPECT_EQ(entry_text(L"DisplayIcon"), client.wstring() + L",0");
    EXPECT_EQ(entry_number(L"NoModify"), 1u);
    EXPECT_EQ(entry_number(L"NoRepair"), 1u);
    const auto size = entry_number(L"EstimatedSize");  // in KiB
    ASSERT_TRUE(size);
    const auto kib = static_cast<long long>(bytes_in(install) / 1024);
    EXPECT_LE(std::llabs(static_cast<long long>(*size) - kib), 3) << *size << " KiB";

    EXPECT_EQ(shortcut_target(shortcut), client);
  }

  // Runs the uninstaller as Apps & Features does and waits for its copy in %TEMP% ("Un.exe"), which
  // does the work after the program started returned.
  void uninstall_quietly(DWORD expected_code) {
    const auto command = entry_text(L"QuietUninstallString");
    ASSERT_TRUE(command);
    EXPECT_EQ(run(*command), expected_code);
    EXPECT_TRUE(eventually([] { return !process_running(L"Un.exe"); }));
  }

  void expect_removed() {
    EXPECT_FALSE(key_exists());
    EXPECT_FALSE(fs::exists(install)) << u8(install);
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_EQ(service().state, 0u);
    EXPECT_FALSE(process_running(L"VarnelTavo.exe"));
  }

  fs::path install, shortcut, client;
};

TEST_F(InstallerWin, InstallsOverItselfUpgradesAndUninstalls) {
  const std::string setup = "VarnelTavoSetup-" + kVersion + "-standin.exe";
  const std::string next = "VarnelTavoSetup-" + kNextVersion + "-standin.exe";

  // Silent, and told not to start the client.
  ASSERT_EQ(run_setup(setup, L"/S /NOSTART"), 0u);
  expect_installed(kVersion);
  EXPECT_FALSE(process_running(L"VarnelTavo.exe"));

  // The same version over it, which then starts the client.
  ASSERT_EQ(run_setup(setup, L"/S"), 0u);
  expect_installed(kVersion);
  HANDLE first_client = nullptr;
  ASSERT_TRUE(eventually([&] { return (first_client = running_process(client)) != nullptr; }));

  // The next version while that client and the service run (the update flow): the client is stopped
  // so its file can be replaced, the helper replaced and its service restarted, the new client started.
  HANDLE old_service = OpenProcess(SYNCHRONIZE, FALSE, service().pid);
  ASSERT_NE(old_service, nullptr);
  ASSERT_EQ(run_setup(next, L"/S"), 0u);
  EXPECT_TRUE(ended(first_client));
  EXPECT_TRUE(ended(old_service));
  CloseHandle(first_client);
  CloseHandle(old_service);
  expect_installed(kNextVersion);
  HANDLE second_client = nullptr;
  EXPECT_TRUE(eventually([&] { return (second_client = running_process(client)) != nullptr; }));

  // Uninstalled: the client stopped, the service removed by the helper, nothing left. The helper's
  // tools are looked up in the current folder too, so the uninstaller's is none a user may write to:
  // tools planted in %TEMP% are not run.
  {
    TempDir dir;
    ScopedEnv temp("TEMP", dir.path().wstring());
    ScopedEnv tmp("TMP", dir.path().wstring());
    ScopedEnv calls("TAVO_STANDIN_LOG", (dir.path() / L"calls.txt").wstring());
    for (const auto* tool : {L"netsh.exe", L"certutil.exe", L"sc.exe"}) place_standin(dir.path(), tool);
    uninstall_quietly(0);
    EXPECT_EQ(recorded_calls(dir.path() / L"calls.txt"), Calls{});
  }
  if (second_client) {
    EXPECT_TRUE(ended(second_client));
    CloseHandle(second_client);
  }
  expect_removed();
  // The helper's uninstall ran: it takes the tunnel down first, and says so in its log.
  const std::string text =
      read_bytes(known_folder(FOLDERID_ProgramData) / L"Varnel" / L"Tavo" / L"logs" / L"helper.log");
  EXPECT_NE(text.find("] túnel derrubado"), std::string::npos) << text;
}

// The recording stand-in as the helper: the exact calls, and a failing helper whose message ends the
// install and the uninstall with code 4, in %TEMP%\VarnelTavoSetup.log, keeping what is installed.
TEST_F(InstallerWin, HelperFailureEndsInstallAndUninstallWithItsMessage) {
  TempDir dir;
  const fs::path temp = dir.path() / L"temp";
  fs::create_directories(temp);
  ScopedEnv temp_var("TEMP", temp.wstring());
  ScopedEnv tmp_var("TMP", temp.wstring());
  ScopedEnv log("TAVO_STANDIN_LOG", (dir.path() / L"calls.txt").wstring());
  ScopedEnv exit_code("TAVO_STANDIN_EXIT_VARNELTAVOHELPER", L"1");
  ScopedEnv out("TAVO_STANDIN_OUT_VARNELTAVOHELPER",
                L"Instalação recusada: o cliente não é um arquivo comum");
  const std::string setup = "VarnelTavoSetup-" + kVersion + "-standin-helper.exe";

  ASSERT_EQ(run_setup(setup, L"/S"), 4u);
  EXPECT_EQ(setup_log(temp),
            "O serviço auxiliar do Varnel Tavo não foi instalado (código 1): "
            "Instalação recusada: o cliente não é um arquivo comum\r\n");
  EXPECT_EQ(recorded_calls(dir.path() / L"calls.txt"), (Calls{{"varneltavohelper", "install"}}));
  EXPECT_FALSE(process_running(L"VarnelTavo.exe"));  // not started after a failure
  // The entry was written first: what was installed can be removed.
  EXPECT_EQ(entry_text(L"DisplayVersion"), widen(kVersion));

  // A failing helper also ends the uninstall, which keeps the files; run in place (_?=) so that this
  // run is the one that does the work.
  const auto uninstaller = install / L"Uninstall.exe";
  EXPECT_EQ(run(L"\"" + uninstaller.wstring() + L"\" /S _?=" + install.wstring()), 4u);
  EXPECT_EQ(setup_log(temp),
            "O serviço auxiliar do Varnel Tavo não foi removido (código 1): "
            "Instalação recusada: o cliente não é um arquivo comum\r\n");
  EXPECT_TRUE(fs::exists(install / L"VarnelTavoHelper.exe"));
  EXPECT_TRUE(fs::exists(client));
  EXPECT_TRUE(key_exists());

  {
    ScopedEnv succeeds("TAVO_STANDIN_EXIT_VARNELTAVOHELPER", L"0");
    uninstall_quietly(0);
  }
  EXPECT_EQ(recorded_calls(dir.path() / L"calls.txt"),
            (Calls{{"varneltavohelper", "install"},
                   {"varneltavohelper", "uninstall", "--remove-ca"},
                   {"varneltavohelper", "uninstall", "--remove-ca"}}));
  expect_removed();
}

// The client's folder taken whole (TAVO_WINDOWS_CLIENT_DIR): every file in its place, subfolders
// included, and all of it removed again. The folder's files are small ones that tests/windows/
// CMakeLists.txt writes, each holding its own relative name; not started (/NOSTART). Another folder
// asked for with /D= is not taken: only Program Files keeps the client safe from users.
TEST_F(InstallerWin, InstallsAndRemovesAClientFolderWhole) {
  const std::vector<std::string> client_files = {"Qt6Core.dll",
                                                 "QtWebEngineProcess.exe",
                                                 "VarnelTavo.exe",
                                                 "pasta com espaço/a$b.txt",
                                                 "platforms/qwindows.dll",
                                                 "translations/qtwebengine_locales/pt-BR.pak"};
  TempDir dir;
  const fs::path elsewhere = dir.path() / L"Outra pasta";
  ASSERT_EQ(
      run_setup("VarnelTavoSetup-" + kVersion + "-folder.exe", L"/S /NOSTART /D=" + elsewhere.wstring()), 0u);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(entry_text(L"InstallLocation"), install.wstring());

  std::set<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(install))
    if (e.is_regular_file()) installed.insert(u8(e.path().lexically_relative(install).generic_wstring()));
  std::set<std::string> expected(client_files.begin(), client_files.end());
  expected.insert({"Uninstall.exe", "VarnelTavoHelper.exe"});
  EXPECT_EQ(installed, expected);
  for (const auto& file : client_files) EXPECT_EQ(read_bytes(install / widen(file)), file);
  EXPECT_TRUE(eventually([] { return service().state == SERVICE_RUNNING; }));
  EXPECT_EQ(entry_text(L"DisplayVersion"), widen(kVersion));

  uninstall_quietly(0);
  expect_removed();
}

}  // namespace
}  // namespace tavo::wintest
