// Starting the person's browser on Linux: Chrome or Chromium when installed, else the desktop's default.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "app/src/page/external_link.h"
#include "common/paths.h"

extern char** environ;

namespace tavo {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> find_on_path(std::string_view program) {
  const auto path = env_text("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts `program` with one argument in a session of its own (it outlives the client and gets
// none of its terminal signals), not waited for; a small thread reaps it so no zombie stays behind.
std::expected<void, std::string> spawn_detached(const fs::path& program, const std::string& argument,
                                                std::string_view error_prefix) {
  std::string program_text = program.string();
  std::string arg = argument;
  std::vector<char*> argv = {program_text.data(), arg.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(error_prefix) + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// The desktop's opener, for addresses and folders the browser is not asked to open.
std::expected<void, std::string> start_opener(const std::string& argument, std::string_view error_prefix) {
  auto opener = find_on_path("xdg-open");
  if (!opener) return std::unexpected(std::string(error_prefix) + "xdg-open: " + std::strerror(ENOENT));
  return spawn_detached(*opener, argument, error_prefix);
}

}  // namespace

std::expected<void, std::string> start_external_browser(const std::string& address) {
  if (auto chrome = find_on_path("google-chrome"))
    return spawn_detached(*chrome, address, BROWSER_START_ERROR);
  if (auto chromium = find_on_path("chromium"))
    return spawn_detached(*chromium, address, BROWSER_START_ERROR);
  return start_opener(address, BROWSER_START_ERROR);
}

std::expected<void, std::string> start_system_handler(const std::string& address) {
  return start_opener(address, HANDLER_START_ERROR);
}

std::expected<void, std::string> open_folder(const fs::path& folder) {
  return start_opener(folder.string(), HANDLER_START_ERROR);
}

}  // namespace tavo
