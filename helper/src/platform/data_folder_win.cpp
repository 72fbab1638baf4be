// Folders on Windows: files written by path under the folder. The data folder under %ProgramData%
// is kept to the system and administrators by its ACL (icacls at install), which is what stops
// other users from redirecting what the helper writes; links in the folder are never followed.
#include <windows.h>

#include <algorithm>
#include <random>

#include "common/win_text.h"
#include "helper/src/data_folder.h"

namespace tavo::helper {
namespace fs = std::filesystem;
namespace {

constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

std::expected<void, std::string> check_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return std::unexpected(narrow(path.wstring()) + ": " + last_error_text());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected("não é uma pasta: " + narrow(path.wstring()));
  return {};
}

// Writes all of `bytes` to a file opened for writing, without following a link in its name.
bool write_to(const fs::path& file, DWORD access, DWORD disposition, std::string_view bytes, bool flush) {
  HANDLE h = CreateFileW(file.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // Only a plain file: never a folder, a link or a device someone managed to leave here.
  bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & kNotPlain) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    ok = WriteFile(h, bytes.data() + done, chunk, &n, nullptr) && n > 0;
    done += n;
  }
  if (ok && flush) ok = FlushFileBuffers(h);
  ok = CloseHandle(h) && ok;
  return ok;
}

}  // namespace

std::expected<Folder, std::string> Folder::open_private(const fs::path& data_dir, std::string_view sub,
                                                        unsigned /*mode*/) {
  const fs::path target = sub.empty() ? data_dir : data_dir / sub;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(narrow(target.wstring()) + ": " + ec.message());
  if (auto ok = check_folder(target); !ok) return std::unexpected(ok.error());
  return Folder(-1, target);
}

std::expected<Folder, std::string> Folder::open_system(const fs::path& path) {
  if (auto ok = check_folder(path); !ok) return std::unexpected(ok.error());
  return Folder(-1, path);
}

Folder::~Folder() = default;  // nothing held open: see the note at the top

bool Folder::write_file(std::string_view name, std::string_view bytes, unsigned /*mode*/) const {
  const fs::path temp = path_ / ("." + std::string(name) + ".novo-" + std::to_string(std::random_device{}()));
  const fs::path file = path_ / std::string(name);
  const bool ok = write_to(temp, GENERIC_WRITE, CREATE_NEW, bytes, true) &&
                  MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

bool Folder::append(std::string_view name, std::string_view bytes, unsigned /*mode*/) const {
  return write_to(path_ / std::string(name), FILE_APPEND_DATA, OPEN_ALWAYS, bytes, false);
}

std::optional<std::uintmax_t> Folder::size(std::string_view name) const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW((path_ / std::string(name)).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & kNotPlain) != 0)
    return std::nullopt;
  return (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool Folder::rename(std::string_view from, std::string_view to) const {
  return MoveFileExW((path_ / std::string(from)).c_str(), (path_ / std::string(to)).c_str(),
                     MOVEFILE_REPLACE_EXISTING);
}

bool Folder::remove(std::string_view name) const { return DeleteFileW((path_ / std::string(name)).c_str()); }

}  // namespace tavo::helper
