// Machine identity on Windows: the installation's MachineGuid and the NetBIOS computer name.
#include <windows.h>

#include "app/src/device/machine_id.h"
#include "common/win_text.h"

namespace tavo {

std::optional<std::string> machine_guid() {
  // The 64-bit view: a 32-bit build reading the redirected view would find no value.
  constexpr DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Cryptography";
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", flags, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));  // trailing zero characters are not part of it
  if (value.empty()) return std::nullopt;
  return narrow(value);
}

std::optional<std::string> host_name() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &size) || size == 0) return std::nullopt;
  return narrow(std::wstring(buffer, size));
}

}  // namespace tavo
