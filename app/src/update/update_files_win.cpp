// The updater's files and the installer start on Windows: the per-user folder below
// %LOCALAPPDATA%, the package held open with writing and deletion refused from verification to the
// installer's start, renamed into place through that handle, the installer through the shell's "open".
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/src/update/updater.h"
#include "common/path_text.h"
#include "common/win_text.h"

namespace tavo {

std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  // Below %LOCALAPPDATA% the profile's own access rules already keep other users out.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected("não foi possível criar a pasta de download " + path_text(dir) + ": " +
                           ec.message());
  if (std::filesystem::is_symlink(dir, ec) || !std::filesystem::is_directory(dir, ec))
    return std::unexpected("a pasta de download " + path_text(dir) + " não é só deste usuário");
  return {};
}

std::expected<void, NewFileFailure> create_new_private_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return {};
  }
  return std::unexpected(NewFileFailure{.name_taken = GetLastError() == ERROR_FILE_EXISTS});
}

std::string_view private_file_suffix() { return ".partial"; }

namespace {

// The downloaded file, opened once for reading and renaming, with reading the only thing shared:
// until the installer has started nobody can write it, delete it or put another file under its name.
class LockedFile final : public HeldPackage {
 public:
  explicit LockedFile(HANDLE h) : h_(h) {}
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() override { CloseHandle(h_); }
  [[nodiscard]] HANDLE handle() const { return h_; }

  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    if (!ReadFile(h_, into.data(), want, &got, nullptr))
      return std::unexpected("não foi possível ler o pacote baixado (" + std::to_string(GetLastError()) +
                             ")");
    return static_cast<std::size_t>(got);
  }

 private:
  HANDLE h_;
};

}  // namespace

std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package(const std::filesystem::path& partial) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the name is opened as itself and refused.
  HANDLE h =
      CreateFileW(partial.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected("não foi possível abrir o pacote baixado " + path_text(partial) + " (" +
                           std::to_string(GetLastError()) + ")");
  auto held = std::make_unique<LockedFile>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::unexpected("o pacote baixado " + path_text(partial) + " não é um arquivo comum");
  return held;
}

std::expected<void, std::string> make_runnable(HeldPackage& held, const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  // Windows runs what ends in .exe: only the verified file gets that name. It is renamed through the
  // held handle: a rename by name would need the deletion that the handle refuses to share.
  auto target = to;
  target += ".exe";
  const std::wstring name = target.wstring();
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (!SetFileInformationByHandle(static_cast<LockedFile&>(held).handle(), FileRenameInfo, info,
                                  static_cast<DWORD>(buffer.size()))) {
    return std::unexpected("não foi possível preparar o instalador (" + std::to_string(GetLastError()) + ")");
  }
  (void)from;  // removed with the package when the rename failed
  return {};
}

std::expected<void, std::string> start_installer(HeldPackage&, const std::filesystem::path& installer,
                                                 const std::filesystem::path&) {
  // The caller still holds the file: the program started under this name is the one verified.
  auto program = installer;
  if (program.extension() != ".exe") program += ".exe";
  const auto rc = reinterpret_cast<INT_PTR>(
      // "/S": the installer's silent mode, which still stops this client, replaces the files and starts
      // the new client; the system's elevation prompt is the one window the user meets.
      ShellExecuteW(nullptr, L"open", program.c_str(), L"/S", nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return std::unexpected("ShellExecute falhou (" + std::to_string(rc) + ")");
  return {};
}

}  // namespace tavo
