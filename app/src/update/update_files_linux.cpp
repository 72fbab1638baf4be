// The updater's files and the installer start on Linux: a 0700 folder of this user, 0600 partial
// files, a sealed copy in memory that is verified and run, the file on disk given its final name
// after verification, the installer in a session of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/src/update/updater.h"

// Takes an update from empty folder to running installer: check the folder, create a file in it,
// give the file its final name, spawn it. The functions share no state and pass only paths along.
// The folder check belongs first, since the later steps count on no other user changing names in
// there.
extern char** environ;

namespace tavo {
namespace {

std::string os_error(int error) { return std::strerror(error); }

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // kernels from 6.3 on; older ones take an executable memfd by default
#endif

// The descriptor the installer is started from, and the name it then has for itself.
constexpr int kInstallerFd = 3;
constexpr const char* kInstallerPath = "/proc/self/fd/3";

// A copy in memory that nobody can change once sealed, not even through /proc/<pid>/fd: a process
// of the same user can rewrite or replace the file in the download folder at any time, so the copy
// is what is verified and what is run. A descriptor of the file itself would not do: the same user
// may still write into it.
class SealedCopy final : public HeldPackage {
 public:
  explicit SealedCopy(int fd) : fd_(fd) {}
  SealedCopy(const SealedCopy&) = delete;
  SealedCopy& operator=(const SealedCopy&) = delete;
  ~SealedCopy() override { ::close(fd_); }
  [[nodiscard]] int fd() const { return fd_; }

  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected("não foi possível ler o pacote baixado: " + os_error(errno));
    }
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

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

std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package(const std::filesystem::path& partial) {
  const std::string unreadable = "não foi possível ler o pacote baixado: ";
  const int in = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(unreadable + os_error(errno));
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(in);
    return std::unexpected(unreadable + partial.string() + " não é um arquivo deste usuário");
  }
  int fd = ::memfd_create("varnel-tavo-instalador", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("varnel-tavo-instalador", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected("não foi possível copiar o pacote para a memória: " + os_error(error));
  }
  auto copy = std::make_unique<SealedCopy>(fd);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(in);
      return std::unexpected(unreadable + os_error(error));
    }
    if (n == 0) break;
    if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n))) {
      const int error = errno;
      ::close(in);
      return std::unexpected("não foi possível copiar o pacote para a memória: " + os_error(error));
    }
  }
  ::close(in);
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected("não foi possível selar a cópia do pacote: " + os_error(errno));
  return copy;
}

std::expected<void, std::string> make_runnable(HeldPackage&, const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  // The file on disk stays as the record of what was installed (and can be run by hand); the
  // installer is started from the sealed copy.
  if (::chmod(from.c_str(), 0700) != 0 || ::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(from.c_str());
    return std::unexpected("não foi possível preparar o instalador: " + os_error(error));
  }
  return {};
}

std::expected<void, std::string> start_installer(HeldPackage& held, const std::filesystem::path& installer,
                                                 const std::filesystem::path& dir) {
  const int fd = static_cast<SealedCopy&>(held).fd();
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
  // The sealed copy is started as /proc/self/fd/3: the kernel runs the script's #! interpreter with
  // that name, which the interpreter (and the tools the installer reads itself with) open again in
  // their own process, so the descriptor stays open across the exec (dup2 clears close-on-exec).
  // fexecve would give the interpreter /dev/fd/N of a close-on-exec descriptor, which it cannot open.
  posix_spawn_file_actions_adddup2(&actions, fd, kInstallerFd);
  // Nothing else of the client's (instance lock, sockets, browser pipes) may outlive it in the installer.
  posix_spawn_file_actions_addclosefrom_np(&actions, kInstallerFd + 1);
  // The installer learns whom to wait for before it replaces and restarts the client, and where to
  // keep its records (its own name tells it nothing now).
  std::string parent = "TAVO_UPDATE_PARENT_PID=" + std::to_string(::getpid());
  std::string folder = "TAVO_UPDATE_DIR=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TAVO_UPDATE_PARENT_PID=", 23) != 0 && std::strncmp(*e, "TAVO_UPDATE_DIR=", 16) != 0)
      env.push_back(*e);
  env.push_back(parent.data());
  env.push_back(folder.data());
  env.push_back(nullptr);
  std::string name = installer.string();
  std::array<char*, 2> argv = {name.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kInstallerPath, &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(name + ": " + os_error(rc));
  return {};
}

}  // namespace tavo
