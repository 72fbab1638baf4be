// Folders the helper writes in, opened so that no other user can redirect what it writes: every
// level is opened relative to the one above it, never through a link, and files relative to the
// opened folder. One backend per OS; the moves, the same on both, in data_folder.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavo::helper {

class Folder {
 public:
  // `data_dir`/`sub` ("" for the data folder itself), creating missing levels (the last one with
  // `mode`). Every level from the file system's root down must belong to the system's
  // administrator or the helper's user and be writable by no one else (above the data folder, a
  // sticky folder such as /tmp also passes); the data folder and its subfolders must belong to the
  // helper's user. Why not, as a lower-case phrase.
  // Windows: the levels from the one above the data folder down are created with a protected DACL
  // (the system and administrators full control; users read, unless `mode` denies others reading)
  // and must be owned by the system, the administrators, TrustedInstaller or the helper's account,
  // with no right to change them for anyone else; above them, others may add entries, as they may
  // in C:\ and %ProgramData%, but not remove or replace them.
  [[nodiscard]] static std::expected<Folder, std::string> open_private(const std::filesystem::path& data_dir,
                                                                       std::string_view sub, unsigned mode);
  // The log's folder. Linux: open_private. Windows: opened the same way and never through a link,
  // but also when others may write to it, so that the line saying why the service will not serve
  // from such a folder reaches the administrator; appending a line there redirects nothing.
  [[nodiscard]] static std::expected<Folder, std::string> open_for_log(const std::filesystem::path& data_dir,
                                                                       std::string_view sub, unsigned mode);
  // A folder of the system that the helper writes to but does not own (the trust store): opened
  // as it is, without following a link in its last level.
  [[nodiscard]] static std::expected<Folder, std::string> open_system(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Replaces `name` with `bytes`: written to a new file, then renamed over the old one.
  [[nodiscard]] bool write_file(std::string_view name, std::string_view bytes, unsigned mode) const;
  [[nodiscard]] bool append(std::string_view name, std::string_view bytes, unsigned mode) const;
  // Size of a regular file; none when it is missing or not a regular file.
  [[nodiscard]] std::optional<std::uintmax_t> size(std::string_view name) const;
  bool rename(std::string_view from, std::string_view to) const;
  bool remove(std::string_view name) const;

 private:
  Folder(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

// The data folder and every folder below it, each judged as open_private judges a level; why not,
// when one fails. Checked when a serving role starts on Windows; on Linux every operation's
// open_private checks its own levels, and this adds nothing.
[[nodiscard]] std::expected<void, std::string> check_data_tree(const std::filesystem::path& data_dir);

// For install, run by an administrator (Windows; nothing to do on Linux): where others may write to
// the data folder, the folder above it or a folder below, its DACL becomes the one open_private
// creates (users read, except in `private_sub`), and one owned by the administrator's own account
// passes to the administrators; refused, with nothing changed, where one of them
// or a file in them belongs to another user, or a file may be changed by others: such a file
// (policy.json) may have been written by someone else.
[[nodiscard]] std::expected<void, std::string> secure_data_tree(const std::filesystem::path& data_dir,
                                                                std::string_view private_sub);

// uninstall --purge: the data folder and everything in it, never following a link out of it; the
// folder above it too when that is left empty. Whether the data folder is gone afterwards.
[[nodiscard]] bool remove_data_tree(const std::filesystem::path& data_dir);

}  // namespace tavo::helper
