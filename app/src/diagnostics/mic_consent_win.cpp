// The microphone consent on Windows: the per-user value of the capability consent store.
#include <windows.h>

#include <string>

#include "app/src/diagnostics/mic_consent.h"
#include "common/win_text.h"

namespace tavo {
namespace {

constexpr const wchar_t* kConsentKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

}  // namespace

// The string value "Value"; none when the key or value is missing or is not a string.
std::optional<std::string> microphone_consent_value() {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kConsentKey, L"Value", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kConsentKey, L"Value", RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));
  return narrow(value);
}

MicConsent microphone_consent() {
  const auto value = microphone_consent_value();
  if (!value) return classify_mic_consent(std::nullopt);
  return classify_mic_consent(std::string_view(*value));
}

}  // namespace tavo
