// The vault on Windows: generic credentials of the logged-on user in Credential Manager, the
// secret as UTF-16 little-endian without a terminating zero, enterprise persistence (roams).
#include <windows.h>
#include <wincred.h>

#include <vector>

#include "app/src/device/vault.h"
#include "common/win_text.h"

namespace tavo {
namespace {

// Wipes the UTF-16 copy of a secret before it goes away.
struct WideSecret {
  std::wstring text;
  ~WideSecret() {
    volatile wchar_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
};

std::string store_error(DWORD code) {
  if (code == ERROR_NO_SUCH_LOGON_SESSION)
    return "Couldn't access platform secure storage: " + error_text(code);
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_BAD_USERNAME || code == ERROR_INVALID_FLAGS)
    return "Attribute credential is invalid: " + error_text(code);
  return "Platform secure storage failure: " + error_text(code);
}

class CredentialManagerVault final : public Vault {
 public:
  std::optional<std::string> get(std::string_view entry) override {
    const std::wstring target = widen(vault_target(entry));
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
    std::optional<std::string> out;
    const DWORD size = cred->CredentialBlobSize;
    const auto* units = reinterpret_cast<const wchar_t*>(cred->CredentialBlob);
    const int count = static_cast<int>(size / 2);
    if (size % 2 == 0) {  // an odd byte count is not UTF-16 text: none
      const int n = count == 0 ? 0
                               : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, count, nullptr, 0,
                                                     nullptr, nullptr);
      if (count == 0 || n > 0) {
        std::string utf8(static_cast<std::size_t>(n), '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, units, count, utf8.data(), n, nullptr, nullptr);
        out = std::move(utf8);
      }
    }
    if (size > 0) SecureZeroMemory(cred->CredentialBlob, size);
    CredFree(cred);
    return out;
  }

  std::expected<void, std::string> set(std::string_view entry, std::string_view value) override {
    std::wstring target = widen(vault_target(entry));
    std::wstring user = widen(std::string(entry));
    WideSecret secret{widen(std::string(value))};
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(secret.text.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(secret.text.data());
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    if (!CredWriteW(&cred, 0)) return std::unexpected(store_error(GetLastError()));
    return {};
  }

  void remove(std::string_view entry) override {
    const std::wstring target = widen(vault_target(entry));
    (void)CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
  }
};

}  // namespace

// Credential Manager answers locally and at once: there is no daemon that could stall a call.
std::unique_ptr<Vault> make_platform_vault(std::chrono::milliseconds /*call_limit*/) {
  return std::make_unique<CredentialManagerVault>();
}

}  // namespace tavo
