// The Linux caller check (see caller_check_linux.h for what it proves and what it cannot).
#include "helper/src/platform/caller_check_linux.h"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/src/endpoint.h"

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace tavo::helper {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfd_alive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

// Root's, or the helper's own user's when it runs unprivileged (tests, development).
bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// The entry's identity when it may be trusted.
// The folder part of `path` as the system reads it: plain text work, once per connection.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::expected<FileId, std::string> check_entry(const std::string& path, bool folder) {
  const char* what = folder ? "pasta do cliente" : "cliente";
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(std::string(what) + " inacessível: " + path + ": " + errno_text(errno));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::unexpected(std::string(what) + " não é " + (folder ? "uma pasta: " : "um arquivo comum: ") +
                           path);
  if (!trusted_owner(st)) return std::unexpected(std::string(what) + " não pertence ao root: " + path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(std::string(what) + " gravável por grupo ou outros: " + path);
  return FileId{st.st_dev, st.st_ino};
}

// Whether the process held by `pidfd`, whose pid is `pid`, runs the file `client`.
std::expected<void, std::string> process_runs(int pidfd, pid_t pid, const FileId& client) {
  if (pid <= 0) return std::unexpected("processo fora do alcance do serviço");
  struct stat st{};
  char exe[32];
  std::snprintf(exe, sizeof exe, "/proc/%d/exe", static_cast<int>(pid));
  if (::stat(exe, &st) != 0) return std::unexpected("executável do processo ilegível: " + errno_text(errno));
  // The pid named the held process while that process lived: checked after reading.
  if (!pidfd_alive(pidfd)) return std::unexpected("o processo terminou antes da verificação");
  if (st.st_dev != client.dev || st.st_ino != client.ino)
    return std::unexpected("executável diferente do cliente instalado");
  return {};
}

}  // namespace

std::expected<FileId, std::string> installed_client_id(const std::string& path) {
  if (auto folder = check_entry(folder_of(path), true); !folder) return std::unexpected(folder.error());
  return check_entry(path, false);
}

std::expected<void, std::string> check_installed_client(const std::string& path) {
  auto id = installed_client_id(path);
  if (!id) return std::unexpected(id.error());
  return {};
}

Ancillary take_ancillary(msghdr& msg) {
  Ancillary out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    const std::size_t payload = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_type == SCM_CREDENTIALS && payload >= sizeof(ucred)) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      out.credentials = cred;
    } else if (c->cmsg_type == SCM_PIDFD && payload >= sizeof(int)) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      out.pidfd = OwnedFd(fd);
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // A caller may pass descriptors; none is wanted, and each would hold one of ours.
      for (std::size_t i = 0; i + sizeof(int) <= payload; i += sizeof(int)) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i, sizeof fd);
        ::close(fd);
      }
    }
  }
  return out;
}

bool pass_credentials(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
}

std::optional<pid_t> peek_writer(int socket_fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  // Room for the credentials only: the kernel then opens no pidfd of the writer for the peek.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket_fd, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
  if (n < 0) return -1;
  if (n == 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      return cred.pid;
    }
  }
  return -1;  // bytes without their writer: the read that follows refuses them
}

std::optional<bool> next_bytes_from_peer(int socket_fd, const CheckedPeer& peer) {
  const auto writer = peek_writer(socket_fd);
  if (!writer) return std::nullopt;
  return *writer > 0 && *writer == peer.pid && peer.pidfd >= 0 && pidfd_alive(peer.pidfd);
}

std::expected<OwnedFd, std::string> check_connected_process(int socket_fd, const ucred& peer,
                                                            const FileId& client) {
  int raw = -1;
  socklen_t len = sizeof raw;
  // Opening the pid is only for kernels without SO_PEERPIDFD: where it exists and fails, the
  // process is gone and its pid may already be someone else's.
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) != 0)
    raw = errno == ENOPROTOOPT ? pidfd_open(peer.pid) : -1;
  OwnedFd pidfd(raw);
  if (pidfd.get() < 0) return std::unexpected("processo do chamador inacessível: " + errno_text(errno));
  if (auto runs = process_runs(pidfd.get(), peer.pid, client); !runs) return std::unexpected(runs.error());
  return pidfd;
}

std::expected<void, std::string> check_chunk_writer(Ancillary& extra, bool pidfd_passed,
                                                    const std::string& client_path,
                                                    std::optional<FileId>& client, const CheckedPeer& peer) {
  if (!extra.credentials) return std::unexpected("bytes sem as credenciais de quem os escreveu");
  const pid_t pid = extra.credentials->pid;
  // The peer held its pid from its connect, before any byte was written, until now: the bytes are
  // its own, and its image was checked.
  if (pid > 0 && pid == peer.pid && peer.pidfd >= 0 && (peer.alive_after_peek || pidfd_alive(peer.pidfd)))
    return {};
  if (!client) {
    auto id = installed_client_id(client_path);
    if (!id) return std::unexpected(id.error());
    client = *id;
  }
  // Without SCM_PIDFD (kernels before 6.5) the pid is opened now; the window in which it could
  // have been reused is as short as the kernel allows. Where the kernel passes pidfds, a chunk
  // without one comes from a process that is already gone.
  OwnedFd pidfd = pidfd_passed ? std::move(extra.pidfd) : OwnedFd(pid > 0 ? pidfd_open(pid) : -1);
  if (pidfd.get() < 0) return std::unexpected("processo que escreveu o pedido inacessível");
  return process_runs(pidfd.get(), pid, *client);
}

}  // namespace tavo::helper
