// Folders on Windows: walked from the drive's root one level at a time, each level opened relative to
// the handle of the one above (NtCreateFile with a root directory) without following a reparse point,
// and judged on that handle by its owner and DACL (security_win.h); files opened relative to the
// folder's handle, never through a link, and never a file with a second hard link. So a folder that
// passed cannot be swapped for another between the check and the write, as a path could be.
#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/win_text.h"
#include "helper/src/data_folder.h"
#include "helper/src/platform/security_win.h"

namespace tavo::helper {
namespace fs = std::filesystem;
namespace {

using winsec::Untrusted;

constexpr ACCESS_MASK kLevelAccess =
    READ_CONTROL | FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// The folder files are written in: entries are added to it, renamed and removed.
constexpr ACCESS_MASK kFolderAccess =
    kLevelAccess | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kFolderOptions = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;
constexpr ULONG kFileOptions =
    FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

std::string status_text(NTSTATUS status) { return error_text(RtlNtStatusToDosError(status)); }

// The entry `name` of the folder `parent`, opened (or created, with `sd`, when `disposition` says so)
// without following it when it is a reparse point.
std::expected<Handle, NTSTATUS> open_in(HANDLE parent, const std::wstring& name, ACCESS_MASK access,
                                        ULONG share, ULONG disposition, ULONG options,
                                        PSECURITY_DESCRIPTOR sd = nullptr) {
  UNICODE_STRING object{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        const_cast<wchar_t*>(name.c_str())};
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = parent;
  attributes.ObjectName = &object;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  attributes.SecurityDescriptor = sd;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = NtCreateFile(&h, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                       disposition, options, nullptr, 0);
  if (!NT_SUCCESS(status)) return std::unexpected(status);
  return Handle(h);
}

bool is_reparse_point(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return !GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// What to do with a level of the data folder (the one above it, itself and those below) that others
// may write to.
enum class Judge {
  None,     // nothing: the log's folder
  Refuse,   // refuse it
  Inspect,  // refuse only one of another owner (install, before it mends)
  Mend,     // give it the helper's DACL (install)
};

// Judges one owned level on its handle; mends it when asked and needed.
std::expected<void, std::string> judge_owned(HANDLE h, const fs::path& path, Judge judge, bool users_read) {
  if (judge == Judge::None) return {};
  if (judge == Judge::Mend) {
    if (auto owner = winsec::own_by_administrators(h); !owner)
      return std::unexpected(narrow(path.wstring()) + ": " + owner.error());
  }
  auto why = winsec::judge_handle(h, winsec::CHANGE_RIGHTS);
  if (!why) return std::unexpected(narrow(path.wstring()) + ": " + why.error());
  if (!*why) return {};
  if (judge == Judge::Refuse || (*why)->owner)
    return std::unexpected(winsec::refusal(**why, "pasta", narrow(path.wstring())));
  if (judge == Judge::Inspect) return {};
  PSECURITY_DESCRIPTOR sd = winsec::private_folder_descriptor(users_read);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const DWORD error =
      SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (error != ERROR_SUCCESS) return std::unexpected(narrow(path.wstring()) + ": " + error_text(error));
  return {};
}

struct Walk {
  Handle folder;
  fs::path path;
};

// Opens data_dir/sub from the drive's root as described at the top, creating missing levels (those
// from the one above the data folder down with the helper's DACL, users reading unless the last
// level's `mode` denies it). `extra` rights on the last level.
std::expected<Walk, std::string> walk(const fs::path& data_dir, std::string_view sub, unsigned mode,
                                      Judge judge, ACCESS_MASK extra) {
  std::error_code ec;
  const fs::path data = fs::absolute(data_dir, ec).lexically_normal();
  if (ec || !data.has_root_name() || !data.has_root_directory())
    return std::unexpected(narrow(data_dir.wstring()) + ": não é um caminho completo");
  const fs::path relative = data.relative_path();
  std::vector<fs::path> levels(relative.begin(), relative.end());
  std::erase_if(levels, [](const fs::path& p) { return p.empty(); });
  const std::size_t first_owned = levels.size() >= 2 ? levels.size() - 2 : 0;
  if (!sub.empty()) levels.push_back(fs::path(widen(std::string(sub))));

  fs::path walked = data.root_path();
  Handle current(CreateFileW(walked.c_str(), kLevelAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!current.get()) return std::unexpected(narrow(walked.wstring()) + ": " + last_error_text());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    walked /= levels[i];
    const bool last = i + 1 == levels.size();
    const bool owned = i >= first_owned;
    const bool users_read = !last || (mode & 0004) != 0;
    PSECURITY_DESCRIPTOR sd = owned ? winsec::private_folder_descriptor(users_read) : nullptr;
    ACCESS_MASK access = last ? kFolderAccess | extra : kLevelAccess;
    if (owned && judge == Judge::Mend) access |= WRITE_DAC | WRITE_OWNER;
    auto next =
        open_in(current.get(), levels[i].wstring(), access, kShareAll, FILE_OPEN_IF, kFolderOptions, sd);
    if (sd) LocalFree(sd);
    if (!next) {
      const NTSTATUS status = next.error();
      return std::unexpected(narrow(walked.wstring()) + ": " +
                             (status == static_cast<NTSTATUS>(0xC0000103)  // STATUS_NOT_A_DIRECTORY
                                  ? std::string("não é uma pasta")
                                  : status_text(status)));
    }
    if (is_reparse_point(next->get())) return std::unexpected("não é uma pasta: " + narrow(walked.wstring()));
    if (owned) {
      if (auto ok = judge_owned(next->get(), walked, judge, users_read); !ok)
        return std::unexpected(ok.error());
    } else if (judge != Judge::None) {
      auto why = winsec::judge_handle(next->get(), winsec::REPLACE_RIGHTS);
      if (!why) return std::unexpected(narrow(walked.wstring()) + ": " + why.error());
      if (*why) return std::unexpected(winsec::refusal(**why, "pasta", narrow(walked.wstring())));
    }
    current = std::move(*next);
  }
  return Walk{std::move(current), walked};
}

struct Entry {
  std::wstring name;
  bool folder = false;
};

// The entries of an opened folder, "." and ".." left out.
std::expected<std::vector<Entry>, std::string> entries_of(HANDLE folder, const fs::path& path) {
  std::vector<Entry> out;
  alignas(FILE_FULL_DIR_INFO) unsigned char buffer[16384];
  FILE_INFO_BY_HANDLE_CLASS what = FileFullDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(folder, what, buffer, sizeof buffer)) {
    what = FileFullDirectoryInfo;
    for (auto* info = reinterpret_cast<FILE_FULL_DIR_INFO*>(buffer);;
         info = reinterpret_cast<FILE_FULL_DIR_INFO*>(reinterpret_cast<unsigned char*>(info) +
                                                      info->NextEntryOffset)) {
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..")
        out.push_back({std::move(name), (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                            (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0});
      if (info->NextEntryOffset == 0) break;
    }
  }
  if (const DWORD end = GetLastError(); end != ERROR_NO_MORE_FILES && end != ERROR_FILE_NOT_FOUND)
    return std::unexpected(narrow(path.wstring()) + ": " + error_text(end));
  return out;
}

// Every folder below `folder` judged (and mended) as an owned level; with `files`, every file in
// them refused when another user owns it or others may change it. Users read what is mended, unless
// in `private_sub` of the data folder (`top`: `folder` is the data folder).
std::expected<void, std::string> visit_below(HANDLE folder, const fs::path& path, Judge judge, bool files,
                                             std::string_view private_sub, bool top, bool users_read) {
  auto entries = entries_of(folder, path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const fs::path child = path / entry.name;
    if (!entry.folder) {
      if (!files) continue;
      auto file = open_in(folder, entry.name, READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                          FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT);
      if (!file) return std::unexpected(narrow(child.wstring()) + ": " + status_text(file.error()));
      auto why = winsec::judge_handle(file->get(), winsec::CHANGE_RIGHTS);
      if (!why) return std::unexpected(narrow(child.wstring()) + ": " + why.error());
      if (*why) return std::unexpected(winsec::refusal(**why, "arquivo", narrow(child.wstring())));
      continue;
    }
    const ACCESS_MASK access = kLevelAccess | (judge == Judge::Mend ? WRITE_DAC | WRITE_OWNER : 0);
    auto sub = open_in(folder, entry.name, access, kShareAll, FILE_OPEN, kFolderOptions);
    if (!sub) return std::unexpected(narrow(child.wstring()) + ": " + status_text(sub.error()));
    if (is_reparse_point(sub->get())) return std::unexpected("não é uma pasta: " + narrow(child.wstring()));
    const bool readable = users_read && !(top && narrow(entry.name) == private_sub);
    if (auto ok = judge_owned(sub->get(), child, judge, readable); !ok) return std::unexpected(ok.error());
    if (auto ok = visit_below(sub->get(), child, judge, files, private_sub, false, readable); !ok) return ok;
  }
  return {};
}

// A plain file: on a disk, neither a folder nor a link, with no second name that could lie elsewhere.
bool plain_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0 &&
         info.nNumberOfLinks == 1;
}

bool write_all(HANDLE h, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// Through ntdll: Wine's SetFileInformationByHandle refuses a rename relative to a folder's handle.
bool rename_in(HANDLE file, HANDLE folder, const std::wstring& to) {
  struct RenameInformation {  // FILE_RENAME_INFORMATION
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
  };
  std::vector<unsigned char> buffer(sizeof(RenameInformation) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<ULONG>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  return NT_SUCCESS(
      NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation));
}

bool delete_on_close(HANDLE h) {
  FILE_DISPOSITION_INFO info{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

std::wstring wide(std::string_view name) { return widen(std::string(name)); }

// Everything below `folder`, depth first; links are removed, never followed.
void remove_below(HANDLE folder, const fs::path& path) {
  auto entries = entries_of(folder, path);
  if (!entries) return;
  for (const auto& entry : *entries) {
    auto child =
        open_in(folder, entry.name,
                DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (!child) continue;
    if (entry.folder && !is_reparse_point(child->get())) remove_below(child->get(), path / entry.name);
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(child->get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      SetFileInformationByHandle(child->get(), FileBasicInfo, &basic, sizeof basic);
    }
    (void)delete_on_close(child->get());
  }
}

}  // namespace

std::expected<Folder, std::string> Folder::open_private(const fs::path& data_dir, std::string_view sub,
                                                        unsigned mode) {
  auto walked = walk(data_dir, sub, mode, Judge::Refuse, 0);
  if (!walked) return std::unexpected(walked.error());
  return Folder(reinterpret_cast<std::intptr_t>(walked->folder.release()), walked->path);
}

std::expected<Folder, std::string> Folder::open_for_log(const fs::path& data_dir, std::string_view sub,
                                                        unsigned mode) {
  auto walked = walk(data_dir, sub, mode, Judge::None, 0);
  if (!walked) return std::unexpected(walked.error());
  return Folder(reinterpret_cast<std::intptr_t>(walked->folder.release()), walked->path);
}

std::expected<Folder, std::string> Folder::open_system(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.get()) return std::unexpected(narrow(path.wstring()) + ": " + last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected("não é uma pasta: " + narrow(path.wstring()));
  return Folder(reinterpret_cast<std::intptr_t>(h.release()), path);
}

Folder::~Folder() {
  if (handle_ != -1 && handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool Folder::write_file(std::string_view name, std::string_view bytes, unsigned /*mode*/) const {
  const HANDLE folder = reinterpret_cast<HANDLE>(handle_);
  const std::wstring temp = wide("." + std::string(name) + ".novo-" + std::to_string(std::random_device{}()));
  // Created new, so nobody else's file; it takes the folder's DACL.
  auto file = open_in(folder, temp, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ, FILE_CREATE, kFileOptions);
  if (!file) return false;
  const bool ok = plain_file(file->get()) && write_all(file->get(), bytes) && FlushFileBuffers(file->get()) &&
                  rename_in(file->get(), folder, wide(name));
  if (!ok) (void)delete_on_close(file->get());
  return ok;
}

bool Folder::append(std::string_view name, std::string_view bytes, unsigned /*mode*/) const {
  auto file =
      open_in(reinterpret_cast<HANDLE>(handle_), wide(name),
              FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN_IF, kFileOptions);
  return file && plain_file(file->get()) && write_all(file->get(), bytes);
}

std::optional<std::uintmax_t> Folder::size(std::string_view name) const {
  auto file = open_in(reinterpret_cast<HANDLE>(handle_), wide(name), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      kShareAll, FILE_OPEN, kFileOptions);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !plain_file(file->get()) || !GetFileInformationByHandle(file->get(), &info))
    return std::nullopt;
  return (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool Folder::rename(std::string_view from, std::string_view to) const {
  const HANDLE folder = reinterpret_cast<HANDLE>(handle_);
  auto file = open_in(folder, wide(from), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN,
                      kFileOptions);
  return file && plain_file(file->get()) && rename_in(file->get(), folder, wide(to));
}

bool Folder::remove(std::string_view name) const {
  auto file = open_in(reinterpret_cast<HANDLE>(handle_), wide(name), DELETE | SYNCHRONIZE, kShareAll,
                      FILE_OPEN, kFileOptions);
  return file && delete_on_close(file->get());
}

std::expected<void, std::string> check_data_tree(const fs::path& data_dir) {
  auto walked = walk(data_dir, "", 0755, Judge::Refuse, 0);
  if (!walked) return std::unexpected(walked.error());
  return visit_below(walked->folder.get(), walked->path, Judge::Refuse, false, "", true, true);
}

std::expected<void, std::string> secure_data_tree(const fs::path& data_dir, std::string_view private_sub) {
  // First only looked at, so that a refusal changes nothing; then mended; then judged as the
  // service will judge it.
  for (const Judge judge : {Judge::Inspect, Judge::Mend}) {
    auto walked = walk(data_dir, "", 0755, judge, 0);
    if (!walked) return std::unexpected(walked.error());
    if (auto ok = visit_below(walked->folder.get(), walked->path, judge, judge == Judge::Inspect, private_sub,
                              true, true);
        !ok)
      return ok;
  }
  return check_data_tree(data_dir);
}

bool remove_data_tree(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(data_dir, ec))) return true;
  {
    auto walked = walk(data_dir, "", 0755, Judge::None, DELETE);
    if (!walked) return false;
    remove_below(walked->folder.get(), walked->path);
    (void)delete_on_close(walked->folder.get());
  }
  const bool gone = !fs::exists(fs::symlink_status(data_dir, ec));
  RemoveDirectoryW(data_dir.parent_path().c_str());  // only when empty
  return gone;
}

}  // namespace tavo::helper
