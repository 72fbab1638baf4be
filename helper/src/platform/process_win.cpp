// Windows: the running executable's path, and the program search CreateProcess uses.
#include <windows.h>

#include "common/win_text.h"
#include "helper/src/context.h"

namespace tavo::helper {
namespace fs = std::filesystem;

fs::path own_executable_path() {
  std::wstring buffer(1024, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> find_program(std::string_view name) {
  const std::wstring wide = widen(std::string(name));
  wchar_t found[MAX_PATH];
  const DWORD n = SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return fs::path(std::wstring(found, n));
}

// A caller that hangs up only makes a write fail here; there is no signal to ignore.
void ignore_broken_pipe_signal() {}

}  // namespace tavo::helper
