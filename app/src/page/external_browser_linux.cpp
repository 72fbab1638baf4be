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

}  // namespace

std::expected<void, std::string> start_external_browser(const std::string& address) {
  fs::path program;
  if (auto chrome = find_on_path("google-chrome")) {
    program = *chrome;
  } else if (auto chromium = find_on_path("chromium")) {
    program = *chromium;
  } else if (auto opener = find_on_path("xdg-open")) {
    program = *opener;
  } else {
    return std::unexpected(std::string(BROWSER_START_ERROR) + "xdg-open: " + std::strerror(ENOENT));
  }

  std::string program_text = program.string();
  std::string arg = address;
  std::vector<char*> argv = {program_text.data(), arg.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the browser outlives the client and gets none of its terminal signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(BROWSER_START_ERROR) + std::strerror(rc));
  // Not waited for; a small thread reaps it so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tavo
