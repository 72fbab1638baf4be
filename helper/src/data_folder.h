// Folders the helper writes in, opened so that no other user can redirect what it writes: files
// are opened relative to the opened folder and never through a symbolic link. One backend per OS;
// the moves, the same on both, in data_folder.cpp.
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
  [[nodiscard]] static std::expected<Folder, std::string> open_private(const std::filesystem::path& data_dir,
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

}  // namespace tavo::helper
