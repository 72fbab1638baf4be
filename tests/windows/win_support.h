// Small fixtures of the Windows tests: a private folder, an environment variable for one test,
// the stand-in tool copied under a program's name, and whether a program still runs.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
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

// Copies the stand-in tool into `dir` as `file_name` (for example "certutil.exe").
inline std::filesystem::path place_standin(const std::filesystem::path& dir, const std::wstring& file_name) {
  std::filesystem::create_directories(dir);
  const auto target = dir / file_name;
  std::filesystem::copy_file(own_dir() / L"tavo_standin.exe", target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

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

// A process being killed ends a moment later: looked for a few seconds at most.
inline bool process_ends(const std::wstring& exe) {
  for (int i = 0; i < 250 && process_running(exe); ++i) Sleep(20);
  return !process_running(exe);
}

}  // namespace tavo::wintest
