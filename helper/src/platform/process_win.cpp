// Windows: the running executable's path, where run_command finds a program named without a path,
// the wide command line, and text on a console or into a pipe.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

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

// Only the system folder: never the current folder or PATH (see run_command).
std::optional<fs::path> find_program(std::string_view name) {
  wchar_t system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  fs::path path = fs::path(std::wstring(system, n)) / widen(std::string(name));
  if (!path.has_extension()) path += L".exe";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::vector<std::string> command_line_arguments(int, char**) {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

void print_text(bool to_error, std::string_view text) {
  const HANDLE out = GetStdHandle(to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    const std::wstring wide = widen(std::string(text));
    for (std::size_t done = 0; done < wide.size();) {
      DWORD n = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!WriteConsoleW(out, wide.data() + done, chunk, &n, nullptr) || n == 0) return;
      done += n;
    }
    return;
  }
  for (std::size_t done = 0; done < text.size();) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(out, text.data() + done, chunk, &n, nullptr) || n == 0) return;
    done += n;
  }
}

// A caller that hangs up only makes a write fail here; there is no signal to ignore.
void ignore_broken_pipe_signal() {}

}  // namespace tavo::helper
