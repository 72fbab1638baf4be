// Folder lookup on Windows through the environment, as the installed product lays it out.
#include <windows.h>

#include <vector>

#include "common/paths.h"

namespace tavo {
namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
  const std::wstring wname(name, name + std::char_traits<char>::length(name));
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> buf(size);
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), size);
  if (got == 0 || got >= size) return std::nullopt;
  // Unpaired surrogates are not valid text.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf.data(), static_cast<int>(got), nullptr, 0,
                          nullptr, nullptr) == 0)
    return std::nullopt;
  return fs::path(std::wstring(buf.data(), got));
}

std::optional<std::string> env_text(const char* name) {
  auto p = env_path(name);
  if (!p) return std::nullopt;
  auto u8 = p->u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path data_dir() {
  fs::path base = env_path("ProgramData").value_or(fs::path(L"C:\\ProgramData"));
  return base / L"Varnel" / L"Tavo";
}

fs::path settings_dir() {
  fs::path base = env_path("APPDATA").value_or(fs::path(L"."));
  return base / L"Varnel" / L"Tavo";
}

fs::path log_dir() {
  fs::path base = env_path("LOCALAPPDATA").value_or(fs::path(L"."));
  return base / L"Varnel" / L"Tavo" / L"logs";
}

}  // namespace tavo
