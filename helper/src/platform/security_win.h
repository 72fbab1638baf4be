// Windows only: who may change a file or folder, judged from its security descriptor as Windows
// applies it. Trusted are the system, the administrators, TrustedInstaller and the account the helper
// runs as (the system, for the service); anyone else who owns an object, or is granted a right that
// changes it, may replace what the helper trusts or writes.
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::helper::winsec {

// Rights that change what a file holds or a folder lists, or who may do so. Writing attributes or
// extended attributes changes neither.
inline constexpr ACCESS_MASK CHANGE_RIGHTS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
// Above the data folder others may add entries (as they may in C:\ and in %ProgramData%), but not
// remove, rename or replace the ones there, nor take the folder itself away.
inline constexpr ACCESS_MASK REPLACE_RIGHTS = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// Why an object cannot be trusted.
struct Untrusted {
  bool owner = false;  // its owner is not trusted; else `who` is granted one of the rights asked about
  std::string who;     // the account (a well-known group by its name, else its SID)
};

// None when only trusted accounts own `sd` or hold any of `rights` on it. Inherit-only entries
// (which do not apply to the object) and the placeholders CREATOR OWNER, CREATOR GROUP and OWNER
// RIGHTS are skipped; deny entries are not counted on (a grant is refused even where a deny comes
// first); no DACL at all grants everyone everything.
[[nodiscard]] std::optional<Untrusted> judge(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights);

// The same for an object opened with READ_CONTROL; an error when its descriptor cannot be read.
[[nodiscard]] std::expected<std::optional<Untrusted>, std::string> judge_handle(HANDLE object,
                                                                                ACCESS_MASK rights);

// Gives `object` (opened with WRITE_OWNER) the administrators as its owner when it is owned by the
// account this process runs as, unless that is the system: an object an administrator made without
// elevation belongs to them, and the service, which runs as the system, would refuse it.
[[nodiscard]] std::expected<void, std::string> own_by_administrators(HANDLE object);

// "<what> de outro usuário: <path> (dono <who>)" or "<what> gravável por outros usuários: <path> (<who>)".
[[nodiscard]] std::string refusal(const Untrusted& why, std::string_view what, std::string_view path);

// The DACL that the helper gives its folders, protected from what the folder above passes on: full
// control for the system and the administrators, read for users when `users_read`, passed on to
// files and subfolders. Freed with LocalFree.
[[nodiscard]] PSECURITY_DESCRIPTOR private_folder_descriptor(bool users_read);

}  // namespace tavo::helper::winsec
