// The updater's files and the installer start on Windows: the per-user folder below
// %LOCALAPPDATA%, the verified package renamed into place, the installer through the shell's "open".
#include <windows.h>
#include <shellapi.h>

#include <string>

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

std::expected<void, std::string> make_runnable(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  // Windows runs what ends in .exe: only the verified file gets that name.
  auto target = to;
  target += ".exe";
  if (!MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(from.c_str());
    return std::unexpected(std::string("não foi possível preparar o instalador"));
  }
  return {};
}

std::expected<void, std::string> start_installer(const std::filesystem::path& installer) {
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
