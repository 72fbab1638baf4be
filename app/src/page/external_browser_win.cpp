// Starting the person's browser on Windows: Chrome when installed, else the default browser.
#include <windows.h>

#include <filesystem>

#include "app/src/page/external_link.h"
#include "common/paths.h"
#include "common/win_text.h"

namespace tavo {
namespace {

// Starts outside programs from a command line and returns once the process exists, without waiting
// for it to do its work. start_external_browser tries Chrome in its usual folders and falls back
// to rundll32, which start_system_handler uses directly, and open_folder runs Explorer. They share
// start_detached, which takes its string by value because CreateProcessW needs a writable buffer,
// and closes both handles, which does not end the process.
bool start_detached(std::wstring command_line, DWORD flags) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                      &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

// The first Chrome that starts wins; an unset variable, a missing file or a failed start moves on
// to the next folder.
std::expected<void, std::string> start_external_browser(const std::string& address) {
  const std::wstring a = widen(address);
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    const auto base = env_path(var);
    if (!base) continue;
    const std::filesystem::path chrome = *base / "Google" / "Chrome" / "Application" / "chrome.exe";
    std::error_code ec;
    // With the error code, a folder that cannot be read counts as no Chrome instead of throwing.
    if (!std::filesystem::is_regular_file(chrome, ec)) continue;
    if (start_detached(quoted(chrome.wstring()) + L" " + quoted(a), 0)) return {};
  }
  // CREATE_NO_WINDOW keeps a console from being opened for the helper process.
  if (start_detached(L"rundll32 url.dll,FileProtocolHandler " + quoted(a), CREATE_NO_WINDOW)) return {};
  return std::unexpected(std::string(BROWSER_START_ERROR) + error_text(GetLastError()));
}

std::expected<void, std::string> start_system_handler(const std::string& address) {
  if (start_detached(L"rundll32 url.dll,FileProtocolHandler " + quoted(widen(address)), CREATE_NO_WINDOW))
    return {};
  return std::unexpected(std::string(HANDLER_START_ERROR) + error_text(GetLastError()));
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  // Explorer by its full path below the system folder, never whatever "explorer" the search finds.
  const auto windows = env_path("SystemRoot");
  if (!windows) return std::unexpected(std::string(HANDLER_START_ERROR) + "SystemRoot ausente");
  const std::filesystem::path explorer = *windows / "explorer.exe";
  if (start_detached(quoted(explorer.wstring()) + L" " + quoted(folder.wstring()), 0)) return {};
  return std::unexpected(std::string(HANDLER_START_ERROR) + error_text(GetLastError()));
}

}  // namespace tavo
