// Small fixtures of the Windows tests: a private folder, an environment variable or current folder
// for one test, the stand-in tool copied under a program's name (also in place of the system's
// own), whether a program still runs, and who may write to a file as Wine keeps it.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/win_text.h"

namespace tavo::wintest {

inline std::filesystem::path own_dir() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

// A fresh folder below %TEMP%, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("tavo-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with none, unsets) a variable of this process until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::wstring> value) : name_(widen(name)) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name_.c_str(), buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Through the C runtime, so that getenv sees it too; an empty value removes the variable.
  void set(const std::optional<std::wstring>& value) {
    _wputenv_s(name_.c_str(), value ? value->c_str() : L"");
  }

  std::wstring name_;
  std::optional<std::wstring> old_;
};

// The current folder of this process until the end of the scope (programs it starts inherit it).
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path old_;
};

// Copies the stand-in tool into `dir` as `file_name` (for example "certutil.exe").
inline std::filesystem::path place_standin(const std::filesystem::path& dir, const std::wstring& file_name) {
  std::filesystem::create_directories(dir);
  const auto target = dir / file_name;
  std::filesystem::copy_file(own_dir() / L"tavo_standin.exe", target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

// Copies of the stand-in planted in `dir` under the names of system tools, where no tool may be taken
// from: each records in dir\planted-calls.txt, so that a run of any of them shows.
inline std::filesystem::path plant_tools(const std::filesystem::path& dir) {
  for (const auto* tool : {L"certutil.exe", L"netsh.exe", L"sc.exe", L"icacls.exe", L"taskkill.exe"})
    place_standin(dir, tool);
  const auto log = dir / L"planted-calls.txt";
  std::ofstream(log).flush();
  return log;
}

// The stand-in in place of system tools in the system folder (Wine's own are stubs that do nothing),
// loaded instead of Wine's built-in program (DllOverrides "native"), every copy recording in `log`
// (the value StandinLog, which services see too); all put back at the end of the scope.
class SystemToolStandins {
 public:
  SystemToolStandins(std::vector<std::wstring> tools, const std::filesystem::path& log)
      : tools_(std::move(tools)) {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    system_ = system;
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\VarnelTavoTests", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                    &key, nullptr);
    const std::wstring value = log.wstring();
    RegSetValueExW(key, L"StandinLog", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    for (const auto& tool : tools_) {
      const auto file = system_ / (tool + L".exe");
      std::filesystem::rename(file, system_ / (tool + L".exe.wine"));
      place_standin(system_, tool + L".exe");
      set_override(tool, L"native");
    }
  }
  ~SystemToolStandins() {
    std::error_code ec;
    for (const auto& tool : tools_) {
      set_override(tool, nullptr);
      std::filesystem::rename(system_ / (tool + L".exe.wine"), system_ / (tool + L".exe"), ec);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VarnelTavoTests");
  }
  SystemToolStandins(const SystemToolStandins&) = delete;
  SystemToolStandins& operator=(const SystemToolStandins&) = delete;
  [[nodiscard]] std::filesystem::path path(const std::wstring& tool) const {
    return system_ / (tool + L".exe");
  }

 private:
  static void set_override(const std::wstring& tool, const wchar_t* value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    const std::wstring name = tool + L".exe";
    if (value) {
      RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, name.c_str());
    }
    RegCloseKey(key);
  }

  std::vector<std::wstring> tools_;
  std::filesystem::path system_;
};

// The lines the stand-ins recorded, each split at tabs (program name first). A last line without its
// end is a record still being written, not a call yet.
inline std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  while (std::getline(in, line) && !in.eof()) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) fields.push_back(field);
    calls.push_back(fields);
  }
  return calls;
}

// Whether a process runs whose executable file is named `exe` (such as "wireguard.exe").
inline bool process_running(const std::wstring& exe) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
    found = _wcsicmp(entry.szExeFile, exe.c_str()) == 0;
  CloseHandle(snapshot);
  return found;
}

// Opens a client end of the pipe `name`, waiting up to five seconds for it to appear (or for a busy
// instance to come free); INVALID_HANDLE_VALUE when it never does.
inline HANDLE open_pipe(const std::wstring& name, DWORD extra_rights = 0) {
  for (int i = 0; i < 250; ++i) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | extra_rights, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    Sleep(20);
  }
  return INVALID_HANDLE_VALUE;
}

// One request line out, everything the server says until it closes ("<no pipe>" if none came up).
inline std::string talk(const std::wstring& pipe, std::string_view line) {
  HANDLE h = open_pipe(pipe);
  if (h == INVALID_HANDLE_VALUE) return "<no pipe>";
  DWORD n = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  std::string reply;
  char buf[4096];
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) reply.append(buf, n);
  CloseHandle(h);
  return reply;
}

// A process being killed ends a moment later: looked for a few seconds at most.
inline bool process_ends(const std::wstring& exe) {
  for (int i = 0; i < 250 && process_running(exe); ++i) Sleep(20);
  return !process_running(exe);
}

// Sets the DACL of a file or folder from SDDL ("P" in it: protected). Wine keeps only what maps to
// the Unix mode bits: whether others may read and write.
inline bool set_dacl(const std::filesystem::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                 : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring name = path.wstring();
  const bool ok = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) ==
                  ERROR_SUCCESS;
  LocalFree(sd);
  return ok;
}

// Everyone may do anything with it, as a user who owns a file or folder could have made it.
inline bool grant_everyone_full_control(const std::filesystem::path& path) {
  return set_dacl(path, L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)");
}

// As an administrator mends it: the system and administrators, users only read.
inline bool keep_to_administrators(const std::filesystem::path& path) {
  return set_dacl(path, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
}

// Whether the DACL of `path`, as read back, lets Everyone write to it (or has no DACL at all).
inline bool everyone_may_write(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool may = dacl == nullptr;
  PSID everyone = nullptr;
  ConvertStringSidToSidW(L"WD", &everyone);
  for (WORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    if (EqualSid(&ace->SidStart, everyone) &&
        (ace->Mask & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0)
      may = true;
  }
  LocalFree(everyone);
  LocalFree(sd);
  return may;
}

}  // namespace tavo::wintest
