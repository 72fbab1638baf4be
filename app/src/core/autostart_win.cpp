// Autostart on Windows: the per-user Run value in the registry.
#include <windows.h>

#include "app/src/core/autostart.h"
#include "common/win_text.h"

namespace tavo {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// All three methods find the entry by this name, so changing it would leave entries already
// written behind, out of reach of disable().
constexpr const wchar_t* kValueName = L"Varnel Tavo";

class RunKeyAutostart final : public Autostart {
 public:
  explicit RunKeyAutostart(std::filesystem::path executable) : executable_(std::move(executable)) {}

  std::expected<void, std::string> enable() override {
    // The quotes keep a path with spaces in one piece, as in "C:\Program Files\Tavo\tavo.exe"
    // --minimized. Windows file names cannot contain a quote, so nothing needs escaping.
    const std::wstring command = L"\"" + executable_.wstring() + L"\" " + widen(AUTOSTART_ARGUMENT);
    // Overwrites an existing value, so enabling twice is harmless. The size is in bytes and counts
    // the terminating null: 10 characters give (10 + 1) * 2 = 22.
    const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, REG_SZ, command.c_str(),
                                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<unsigned long>(rc)));
    return {};
  }

  std::expected<void, std::string> disable() override {
    const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
    // An entry that is already gone counts as disabled, so a repeated call succeeds.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return std::unexpected(error_text(static_cast<unsigned long>(rc)));
    return {};
  }

  std::expected<bool, std::string> is_enabled() override {
    // With no buffers, this asks only whether a string value exists, not what it holds; a value of
    // another type comes back as an error.
    const LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) return true;
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    return std::unexpected(error_text(static_cast<unsigned long>(rc)));
  }

 private:
  std::filesystem::path executable_;
};

}  // namespace

std::unique_ptr<Autostart> make_system_autostart(const std::filesystem::path& executable) {
  return std::make_unique<RunKeyAutostart>(executable);
}

}  // namespace tavo
