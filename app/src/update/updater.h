// The updater: fetches the release document, downloads the package into a private folder, verifies
// its minisign signature and starts the installer. Every operation blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/http/http_client.h"
#include "app/src/update/release.h"

namespace tavo {

struct UpdaterConfig {
  std::string endpoint{};    // "{{current_version}}" is replaced with current_version
  std::string public_key{};  // the minisign public key file as standard base64
  std::string current_version{};
  std::filesystem::path download_dir{};
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::seconds stall{30};
  ApiTarget target{};  // tests: the stand-in server on loopback

  // The build's endpoint and key, the running version, the default download folder.
  static UpdaterConfig product();
};

// Where packages are downloaded: a folder below the user's own application data.
[[nodiscard]] std::filesystem::path default_update_dir();

// The package opened once, from its verification to the installer's start, so that what runs is
// what was verified whatever happens to its name meanwhile: on Linux a sealed copy in memory, on
// Windows the file itself with writing and deletion refused to everyone else.
class HeldPackage {
 public:
  virtual ~HeldPackage() = default;
  // The next piece from the start; 0 at the end.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<char> into) = 0;
};

// A downloaded package. Until verification gives it its final name it is a private, non-runnable
// file that is removed when this object goes.
class Package {
 public:
  Package(std::filesystem::path partial, std::string version)
      : partial_(std::move(partial)), version_(std::move(version)) {}
  Package(Package&&) = delete;
  ~Package();

  [[nodiscard]] const std::filesystem::path& partial_path() const { return partial_; }
  [[nodiscard]] const std::string& version() const { return version_; }
  // Set once verified: the runnable installer.
  [[nodiscard]] const std::optional<std::filesystem::path>& installer() const { return installer_; }
  void set_installer(std::filesystem::path path) { installer_ = std::move(path); }
  // What verification read and the installer's start uses.
  [[nodiscard]] HeldPackage* held() const { return held_.get(); }
  void hold(std::unique_ptr<HeldPackage> held) { held_ = std::move(held); }

 private:
  std::unique_ptr<HeldPackage> held_;  // let go before the partial file is removed
  std::filesystem::path partial_;
  std::string version_;
  std::optional<std::filesystem::path> installer_;
};

// Length of a received chunk, and the total when the server announced one.
using ChunkProgress = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // The offered release when it is newer than the running version; none when it is not.
  [[nodiscard]] virtual std::expected<std::optional<Release>, std::string> check() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Package>, std::string> download(
      const Release& release, const ChunkProgress& progress) = 0;
  // On success the package has its final name and may be run.
  [[nodiscard]] virtual std::expected<void, std::string> verify(Package& package, const Release& release) = 0;
  // Starts the verified installer detached from this process; the caller then ends the client.
  [[nodiscard]] virtual std::expected<void, std::string> install(const Package& package) = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<Updater>, std::string> build_updater(UpdaterConfig config);

// A new, empty file only this user may read or write; its name starts with `prefix`, followed by
// a random number and the platform's suffix (update_files.cpp, on the backends below).
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_private_file(
    const std::filesystem::path& dir, std::string_view prefix);

// Platform backends (update_files_<os>.cpp).
// Creates the folder when missing; fails unless it is a real folder owned by this user that no one
// else can write to.
[[nodiscard]] std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir);
// Why a new file could not be created: its name was taken (another name may do), or the system's
// reason, which may be empty.
struct NewFileFailure {
  bool name_taken = false;
  std::string reason{};
};
// Creates the file, which must not exist yet, empty and open to this user only.
[[nodiscard]] std::expected<void, NewFileFailure> create_new_private_file(const std::filesystem::path& path);
// How the names of files not yet verified end: nothing on Linux, ".partial" on Windows.
[[nodiscard]] std::string_view private_file_suffix();
// Opens the downloaded file (no links followed) for verification and the installer's start.
[[nodiscard]] std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package(
    const std::filesystem::path& partial);
// Gives the verified file its final name and lets its owner run it.
[[nodiscard]] std::expected<void, std::string> make_runnable(HeldPackage& held,
                                                             const std::filesystem::path& from,
                                                             const std::filesystem::path& to);
// Starts the held installer without waiting for it: on Linux from the sealed copy, in a session of
// its own (so it outlives the client), told the download folder `dir` for its records; on Windows
// `installer` (the held file's final name) through the shell's "open" with a visible window.
[[nodiscard]] std::expected<void, std::string> start_installer(HeldPackage& held,
                                                               const std::filesystem::path& installer,
                                                               const std::filesystem::path& dir);

}  // namespace tavo
