// The updater's files and the installer start on Linux: a 0700 folder of this user, 0600 partial
// files, a rename and chmod after verification, the installer in a session of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/src/update/updater.h"

extern char** environ;

namespace tavo {
namespace {

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("não foi possível criar a pasta de download " + dir.string() + ": " +
                           os_error(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("pasta de download inacessível " + dir.string() + ": " + os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return std::unexpected("a pasta de download " + dir.string() + " não é só deste usuário");
  return {};
}

std::expected<void, NewFileFailure> create_new_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int error = errno;
  return std::unexpected(NewFileFailure{.name_taken = error == EEXIST, .reason = os_error(error)});
}

std::string_view private_file_suffix() { return ""; }

std::expected<void, std::string> make_runnable(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::chmod(from.c_str(), 0700) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(from.c_str());
    return std::unexpected("não foi possível preparar o instalador: " + os_error(error));
  }
  return {};
}

std::expected<void, std::string> start_installer(const std::filesystem::path& installer) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Nothing of the client's (instance lock, sockets, browser pipes) may outlive it in the installer.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The installer learns whom to wait for before it replaces and restarts the client.
  const std::string parent = "TAVO_UPDATE_PARENT_PID=" + std::to_string(::getpid());
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TAVO_UPDATE_PARENT_PID=", 23) != 0) env.push_back(*e);
  std::string parent_copy = parent;
  env.push_back(parent_copy.data());
  env.push_back(nullptr);
  std::string program = installer.string();
  std::array<char*, 2> argv = {program.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(program + ": " + os_error(rc));
  return {};
}

}  // namespace tavo
