// The endpoint on Linux: a Unix socket, mode 0666 (any local user may connect; the caller check
// decides who is served), in a folder that must belong to the helper's user and be writable by
// no one else, so nobody can replace the socket. A lock file beside the socket makes sure only one
// helper owns it: a second one fails to prepare and never unlinks a live helper's socket.
//
// The caller check proves who wrote the request: every chunk read comes with the credentials the
// kernel stamped on it when it was written (SO_PASSCRED) and, where the kernel offers it, a pidfd
// of the writer (SO_PASSPIDFD); the process that connected is held the same way (SO_PEERPIDFD).
// A pidfd pins the process, so a pid that was reused in between cannot pass: the executable is
// read through /proc/<pid>/exe and then the pidfd must still name a live process. The executable
// is compared as a file (device and inode), never by path text, which a private mount namespace
// can fake.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

namespace fs = std::filesystem;
using asio::local::stream_protocol;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string errno_text(int err) { return std::strerror(err); }

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfd_alive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Root's, or the helper's own user's when it runs unprivileged (tests, development).
bool trusted_owner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

std::expected<void, std::string> check_entry(const fs::path& path, bool folder) {
  const char* what = folder ? "pasta do cliente" : "cliente";
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(std::string(what) + " inacessível: " + path.string() + ": " + errno_text(errno));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::unexpected(std::string(what) + " não é " + (folder ? "uma pasta: " : "um arquivo comum: ") +
                           path.string());
  if (!trusted_owner(st))
    return std::unexpected(std::string(what) + " não pertence ao root: " + path.string());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(std::string(what) + " gravável por grupo ou outros: " + path.string());
  return {};
}

std::expected<FileId, std::string> installed_client_id(const std::string& path) {
  const fs::path file(path);
  if (auto folder = check_entry(file.parent_path(), true); !folder) return std::unexpected(folder.error());
  if (auto client = check_entry(file, false); !client) return std::unexpected(client.error());
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected("cliente inacessível: " + errno_text(errno));
  return FileId{st.st_dev, st.st_ino};
}

// Whether the process held by `pidfd`, whose pid is `pid`, runs the file `client`.
std::expected<void, std::string> process_runs(int pidfd, pid_t pid, const FileId& client) {
  if (pid <= 0) return std::unexpected("processo fora do alcance do serviço");
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0)
    return std::unexpected("executável do processo ilegível: " + errno_text(errno));
  // The pid named the held process while that process lived: checked after reading.
  if (!pidfd_alive(pidfd)) return std::unexpected("o processo terminou antes da verificação");
  if (st.st_dev != client.dev || st.st_ino != client.ino)
    return std::unexpected("executável diferente do cliente instalado");
  return {};
}

// What the kernel handed over beside one chunk.
struct Ancillary {
  std::optional<ucred> credentials;
  OwnedFd pidfd;
};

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

// Whether the kernel will also hand over a pidfd of each chunk's writer (Linux 6.5 and later).
bool pass_credentials(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) == 0;
}

class UnixConnection final : public Connection {
 public:
  UnixConnection(stream_protocol::socket socket, std::shared_ptr<const std::string> expected)
      : socket_(std::move(socket)),
        expected_(std::move(expected)),
        pidfd_passed_(pass_credentials(socket_.native_handle())) {
    // Who connected, as the kernel recorded it at connect(): read once for the account and the check.
    socklen_t len = sizeof peer_;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer_, &len) != 0)
      peer_error_ = errno;
  }

  std::expected<void, std::string> check_caller() override {
    auto client = installed_client_id(*expected_);
    if (!client) return std::unexpected(client.error());
    client_ = *client;
    const int fd = socket_.native_handle();
    if (peer_error_ != 0) return std::unexpected(errno_text(peer_error_));
    const ucred& cred = peer_;
    int raw = -1;
    socklen_t len = sizeof raw;
    // Opening the pid is only for kernels without SO_PEERPIDFD: where it exists and fails, the
    // process is gone and its pid may already be someone else's.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) != 0)
      raw = errno == ENOPROTOOPT ? pidfd_open(cred.pid) : -1;
    const OwnedFd pidfd(raw);
    if (pidfd.get() < 0) return std::unexpected("processo do chamador inacessível: " + errno_text(errno));
    return process_runs(pidfd.get(), cred.pid, *client_);
  }

  std::string caller_account() override {
    if (peer_error_ != 0) return {};
    return "uid " + std::to_string(peer_.uid);
  }

  asio::awaitable<Chunk> read_some(std::span<char> buffer, bool check_writer) override {
    while (true) {
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) char
          control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * 16)];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      const int err = errno;
      Ancillary extra = n >= 0 ? take_ancillary(msg) : Ancillary{};
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
        auto [ec] = co_await socket_.async_wait(stream_protocol::socket::wait_read, kTuple);
        if (ec) co_return Chunk{ec, 0, {}};
        continue;
      }
      if (n < 0) co_return Chunk{asio::error_code(err, asio::system_category()), 0, {}};
      if (n == 0) co_return Chunk{asio::error::eof, 0, {}};
      Chunk chunk{{}, static_cast<std::size_t>(n), {}};
      if (check_writer) {
        if (auto writer = check_writer_of(extra); !writer) chunk.refused = writer.error();
      }
      co_return chunk;
    }
  }

  asio::awaitable<void> write_all(std::string_view bytes) override {
    (void)co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  }

  void write_all_blocking(std::string_view bytes) override {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

 private:
  std::expected<void, std::string> check_writer_of(Ancillary& extra) {
    if (!extra.credentials) return std::unexpected("bytes sem as credenciais de quem os escreveu");
    if (!client_) {
      auto client = installed_client_id(*expected_);
      if (!client) return std::unexpected(client.error());
      client_ = *client;
    }
    const pid_t pid = extra.credentials->pid;
    // Without SCM_PIDFD (kernels before 6.5) the pid is opened now; the window in which it could
    // have been reused is as short as the kernel allows. Where the kernel passes pidfds, a chunk
    // without one comes from a process that is already gone.
    OwnedFd pidfd = pidfd_passed_ ? std::move(extra.pidfd) : OwnedFd(pid > 0 ? pidfd_open(pid) : -1);
    if (pidfd.get() < 0) return std::unexpected("processo que escreveu o pedido inacessível");
    return process_runs(pidfd.get(), pid, *client_);
  }

  stream_protocol::socket socket_;
  std::shared_ptr<const std::string> expected_;
  std::optional<FileId> client_;  // read once per connection
  bool pidfd_passed_;
  ucred peer_{};
  int peer_error_ = 0;
};

class UnixListener final : public Listener {
 public:
  UnixListener(asio::any_io_executor executor, std::string endpoint, std::string expected_caller)
      : acceptor_(std::move(executor)),
        endpoint_(std::move(endpoint)),
        expected_(std::make_shared<const std::string>(std::move(expected_caller))) {}

  ~UnixListener() override {
    if (acceptor_.is_open()) {
      asio::error_code ec;
      acceptor_.close(ec);
      ::unlink(endpoint_.c_str());  // ours: we hold the lock
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  std::expected<void, std::string> prepare() override {
    if (acceptor_.is_open()) return {};
    if (auto dir = secure_folder(); !dir) return dir;
    if (auto lock = take_lock(); !lock) return lock;
    ::unlink(endpoint_.c_str());  // a socket left by a helper that died; the lock says none lives
    asio::error_code ec;
    std::string reason;
    stream_protocol::acceptor acceptor(acceptor_.get_executor());
    acceptor.open(stream_protocol(), ec);
    // Set before listening so that bytes written before the accept carry credentials too.
    if (!ec) pass_credentials(acceptor.native_handle());
    if (!ec) acceptor.bind(stream_protocol::endpoint(endpoint_), ec);
    if (!ec && ::chmod(endpoint_.c_str(), 0666) != 0) reason = errno_text(errno);
    if (!ec && reason.empty()) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && reason.empty()) {
      acceptor_ = std::move(acceptor);
      return {};
    }
    if (ec) reason = ec.message();
    ::unlink(endpoint_.c_str());
    release_lock();
    return std::unexpected(reason);
  }

  asio::awaitable<std::expected<std::unique_ptr<Connection>, asio::error_code>> accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return std::unexpected(ec);
    co_return std::make_unique<UnixConnection>(std::move(socket), expected_);
  }

 private:
  std::expected<void, std::string> secure_folder() const {
    const fs::path dir = fs::path(endpoint_).parent_path();
    if (::mkdir(dir.c_str(), 0755) == 0) {
      ::chmod(dir.c_str(), 0755);  // whatever the umask: local users must reach the socket
    } else if (errno != EEXIST) {
      return std::unexpected(dir.string() + ": " + errno_text(errno));
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return std::unexpected("pasta do canal não é exclusiva do serviço: " + dir.string());
    return {};
  }

  std::expected<void, std::string> take_lock() {
    if (lock_fd_ < 0) {
      lock_fd_ = ::open((endpoint_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (lock_fd_ < 0) return std::unexpected(errno_text(errno));
    }
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return {};
    const int err = errno;
    release_lock();
    // Another helper serves this endpoint.
    return std::unexpected(errno_text(err == EWOULDBLOCK ? EADDRINUSE : err));
  }

  void release_lock() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }

  stream_protocol::acceptor acceptor_;
  std::string endpoint_;
  std::shared_ptr<const std::string> expected_;
  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<Listener> make_listener(asio::any_io_executor executor, std::string endpoint,
                                        std::string expected_caller) {
  return std::make_unique<UnixListener>(std::move(executor), std::move(endpoint), std::move(expected_caller));
}

std::expected<void, std::string> check_installed_client(const std::string& path) {
  auto id = installed_client_id(path);
  if (!id) return std::unexpected(id.error());
  return {};
}

}  // namespace tavo::helper
