// Test support: a temporary folder removed at the end, and environment changes undone likewise.
// Both platforms: on Windows the variables change through the C runtime's wide calls, which also
// set them for the system's calls (GetEnvironmentVariableW), values taken as UTF-8.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#include <stdlib.h>

#include "common/win_text.h"
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavo::test {

// Gives a test a scratch folder and environment changes that end with the objects holding them.
// TempDir makes its folder when constructed and removes it with its contents when destroyed.
// ScopedEnv saves a variable's old value before each change and puts the saved values back in its
// destructor. The two free functions read and write whole files in binary mode, so line ends stay
// as they are.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tavo-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // remove_all has to list and change the folder, which fails if a test took the owner's access
    // away. The error codes keep a failed clean-up from throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Newest first, because a variable changed twice has two entries: going from 0 to 1 to 2 saves
    // 0, then 1, and the walk must end on 0.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    put(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    put(name, std::nullopt);
  }

 private:
#ifdef _WIN32
  // An empty value removes a variable there, as Windows has no empty variables.
  static void put(const std::string& name, const std::optional<std::string>& value) {
    (void)_wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
  }
  void remember(const std::string& name) {
    const std::wstring wide = widen(name);
    const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    std::optional<std::string> old;
    if (size > 0) {
      std::wstring value(size, L'\0');
      // The sizing call counts the terminating null and this one does not: for "abc" they return 4
      // and 3, so the resize drops the null.
      value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
      old = narrow(value);
    }
    saved_.emplace_back(name, std::move(old));
  }
#else
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Copied now, as a later setenv may invalidate the pointer. nullopt makes the destructor unset
    // a variable that did not exist before.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
#endif
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace tavo::test
