// Judging security descriptors: the owner, then every entry of the DACL that applies to the object.
#include "helper/src/platform/security_win.h"

#include <aclapi.h>
#include <sddl.h>

#include "common/win_text.h"

namespace tavo::helper::winsec {
namespace {

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "SID ilegível";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

// The groups an administrator meets in these refusals, by the names Windows shows in Portuguese.
std::string account_name(PSID sid) {
  const std::string text = sid_text(sid);
  if (text == "S-1-1-0") return "Todos";
  if (text == "S-1-5-32-545") return "Usuários";
  if (text == "S-1-5-11") return "Usuários autenticados";
  if (text == "S-1-5-4") return "INTERATIVO";
  if (text == "S-1-5-32-546") return "Convidados";
  return text;
}

// The account this process runs as.
const std::string& own_account() {
  static const std::string account = [] {
    std::string sid;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
      DWORD size = 0;
      if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        sid = sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
      CloseHandle(token);
    }
    return sid;
  }();
  return account;
}

bool trusted(PSID sid) {
  const std::string text = sid_text(sid);
  return text == "S-1-5-18" ||                                                        // the system
         text == "S-1-5-32-544" ||                                                    // the administrators
         text == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" ||  // TrustedInstaller
         (!own_account().empty() && text == own_account());
}

// Stand for whoever creates or owns an object; they grant nothing by themselves.
bool placeholder(PSID sid) {
  const std::string text = sid_text(sid);
  return text == "S-1-3-0" || text == "S-1-3-1" || text == "S-1-3-4";
}

}  // namespace

std::optional<Untrusted> judge(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr)
    return Untrusted{true, "sem dono"};
  if (!trusted(owner)) return Untrusted{true, sid_text(owner)};
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr)
    return Untrusted{false, "Todos, sem ACL"};
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return Untrusted{false, "ACL ilegível"};
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The two have the same layout up to the SID.
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = &ace->SidStart;
        DWORD mask = ace->Mask;
        MapGenericMask(&mask, &mapping);
        if ((mask & rights) != 0 && !trusted(sid) && !placeholder(sid))
          return Untrusted{false, account_name(sid)};
        continue;
      }
      default:
        // A kind of grant this check does not read (object or compound entries): not trusted.
        return Untrusted{false, "entrada de ACL do tipo " + std::to_string(header->AceType)};
    }
  }
  return std::nullopt;
}

std::expected<std::optional<Untrusted>, std::string> judge_handle(HANDLE object, ACCESS_MASK rights) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD error =
      GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, nullptr, nullptr, &sd);
  if (error != ERROR_SUCCESS) return std::unexpected(error_text(error));
  auto why = judge(sd, rights);
  LocalFree(sd);
  return why;
}

std::expected<void, std::string> own_by_administrators(HANDLE object) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  DWORD error = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &sd);
  if (error != ERROR_SUCCESS) return std::unexpected(error_text(error));
  const std::string text = sid_text(owner);
  LocalFree(sd);
  if (text != own_account() || text == "S-1-5-18") return {};
  PSID admins = nullptr;
  if (!ConvertStringSidToSidW(L"BA", &admins)) return std::unexpected(last_error_text());
  error =
      SetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr);
  LocalFree(admins);
  if (error != ERROR_SUCCESS) return std::unexpected(error_text(error));
  return {};
}

std::string refusal(const Untrusted& why, std::string_view what, std::string_view path) {
  if (why.owner)
    return std::string(what) + " de outro usuário: " + std::string(path) + " (dono " + why.who + ")";
  return std::string(what) + " gravável por outros usuários: " + std::string(path) + " (" + why.who + ")";
}

PSECURITY_DESCRIPTOR private_folder_descriptor(bool users_read) {
  const wchar_t* sddl = users_read ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                                   : L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  return sd;
}

}  // namespace tavo::helper::winsec
