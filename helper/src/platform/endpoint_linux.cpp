// The endpoint on Linux: a Unix socket, mode 0666 (any local user may connect; the caller check
// decides who is served), in a folder that must belong to the helper's user and be writable by
// no one else, so nobody can replace the socket. A lock file beside the socket makes sure only one
// helper owns it: a second one fails to prepare and never unlinks a live helper's socket. The
// caller check itself is in caller_check_linux.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/runtime/as_tuple.h"
#include "helper/src/endpoint.h"
#include "helper/src/platform/caller_check_linux.h"

namespace tavo::helper {
namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;
using rt::kTuple;

std::string errno_text(int err) { return std::strerror(err); }

// The accepted descriptor stays a bare one while it is served without waiting; it joins the run
// time's reactor only when something must be awaited, so a ping costs no registration there.
class UnixConnection final : public Connection {
 public:
  // `pidfd_passed`: what pass_credentials answered for the listening socket, whose settings the
  // accepted one inherits. (Where a kernel did not, chunks would come without credentials and be
  // refused: the check fails closed.)
  UnixConnection(asio::any_io_executor executor, OwnedFd fd, std::shared_ptr<const std::string> expected,
                 bool pidfd_passed)
      : executor_(std::move(executor)),
        fd_(std::move(fd)),
        expected_(std::move(expected)),
        pidfd_passed_(pidfd_passed) {
    // Who connected, as the kernel recorded it at connect(): read once for the account and the check.
    socklen_t len = sizeof peer_;
    if (::getsockopt(handle(), SOL_SOCKET, SO_PEERCRED, &peer_, &len) != 0) peer_error_ = errno;
  }

  std::expected<void, std::string> check_caller() override {
    auto client = installed_client_id(*expected_);
    if (!client) return std::unexpected(client.error());
    client_ = *client;
    if (peer_error_ != 0) return std::unexpected(errno_text(peer_error_));
    // Peeked before the check ends on the caller still alive: bytes it had already written then
    // pass on this very check, with no second look at the caller.
    const auto first = peek_writer(handle());
    auto pidfd = check_connected_process(handle(), peer_, *client_);
    if (!pidfd) return std::unexpected(pidfd.error());
    peer_pidfd_ = std::move(*pidfd);
    if (!first)
      next_ = Next::Nothing;
    else if (*first > 0 && *first == peer_.pid)
      next_ = Next::FromPeer;
    return {};
  }

  std::string caller_account() override {
    if (peer_error_ != 0) return {};
    return "uid " + std::to_string(peer_.uid);
  }

  std::optional<Chunk> read_ready(std::span<char> buffer, bool check_writer) override {
    CheckedPeer peer{peer_.pid, peer_pidfd_.get()};
    if (check_writer) {
      switch (std::exchange(next_, Next::Unknown)) {
        case Next::Nothing:
          return std::nullopt;  // nothing at the check a moment ago: the wait tells when bytes come
        case Next::FromPeer:
          peer.alive_after_peek = true;
          break;
        case Next::Unknown:
          if (peer.pidfd >= 0) {
            const auto from_peer = next_bytes_from_peer(handle(), peer);
            if (!from_peer) return std::nullopt;
            peer.alive_after_peek = *from_peer;
          }
          break;
      }
    }
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // Room for the writer's pidfd only when its own check needs it: without, the kernel opens none
    // (and drops descriptors a caller passed).
    msg.msg_controllen = check_writer && !peer.alive_after_peek ? sizeof control : CMSG_SPACE(sizeof(ucred));
    const ssize_t n = ::recvmsg(handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    const int err = errno;
    Ancillary extra = n >= 0 ? take_ancillary(msg) : Ancillary{};
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return std::nullopt;
    if (n < 0) return Chunk{asio::error_code(err, asio::system_category()), 0, {}};
    if (n == 0) return Chunk{asio::error::eof, 0, {}};
    Chunk chunk{{}, static_cast<std::size_t>(n), {}};
    if (check_writer) {
      if (auto writer = check_chunk_writer(extra, pidfd_passed_, *expected_, client_, peer); !writer)
        chunk.refused = writer.error();
    }
    return chunk;
  }

  asio::awaitable<Chunk> read_some(std::span<char> buffer, bool check_writer) override {
    while (true) {
      if (auto chunk = read_ready(buffer, check_writer)) co_return std::move(*chunk);
      auto [ec] = co_await socket().async_wait(stream_protocol::socket::wait_read, kTuple);
      if (ec) co_return Chunk{ec, 0, {}};
    }
  }

  bool wait_readable(std::function<void(asio::error_code)> ready) override {
    socket().async_wait(stream_protocol::socket::wait_read, std::move(ready));
    return true;
  }

  void cancel_wait() override {
    if (socket_) {
      asio::error_code ec;
      socket_->cancel(ec);
    }
  }

  asio::awaitable<void> write_all(std::string_view bytes) override {
    (void)co_await asio::async_write(socket(), asio::buffer(bytes.data(), bytes.size()), kTuple);
  }

  std::size_t write_ready(std::string_view bytes) override { return send_all(bytes, false); }

  // On a worker thread: the bare descriptor, never the reactor's socket object (not thread-safe).
  void write_all_blocking(std::string_view bytes) override { (void)send_all(bytes, true); }

 private:
  [[nodiscard]] int handle() { return socket_ ? socket_->native_handle() : fd_.get(); }

  stream_protocol::socket& socket() {
    if (!socket_) socket_.emplace(executor_, stream_protocol(), fd_.release());
    return *socket_;
  }

  // How many bytes are done with: written, or all when the caller is gone. `wait`: until all are
  // written (the descriptor may have been made non-blocking by the reactor).
  std::size_t send_all(std::string_view bytes, bool wait) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::send(handle(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) break;
        pollfd p{handle(), POLLOUT, 0};
        (void)::poll(&p, 1, -1);
      } else if (errno != EINTR) {
        return bytes.size();  // the caller is gone
      }
    }
    return done;
  }

  asio::any_io_executor executor_;
  OwnedFd peer_pidfd_;  // the process that connected, once checked; closed after the socket
  OwnedFd fd_;          // until socket_ takes it
  std::optional<stream_protocol::socket> socket_;  // once something is awaited
  std::shared_ptr<const std::string> expected_;
  std::optional<FileId> client_;  // read once per connection
  bool pidfd_passed_;
  // What the caller check saw queued, for the first read after it.
  enum class Next { Unknown, Nothing, FromPeer };
  Next next_ = Next::Unknown;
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
    if (!ec) pidfd_passed_ = pass_credentials(acceptor.native_handle());
    if (!ec) acceptor.bind(stream_protocol::endpoint(endpoint_), ec);
    if (!ec && ::chmod(endpoint_.c_str(), 0666) != 0) reason = errno_text(errno);
    if (!ec && reason.empty()) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec && reason.empty()) acceptor.native_non_blocking(true, ec);  // accept4 must never block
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
    while (true) {
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
        co_return std::make_unique<UnixConnection>(acceptor_.get_executor(), OwnedFd(fd), expected_,
                                                   pidfd_passed_);
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK)
        co_return std::unexpected(asio::error_code(err, asio::system_category()));
      // Only once the queue is empty: the reactor tells of the next caller, not of one waiting already.
      auto [ec] = co_await acceptor_.async_wait(stream_protocol::acceptor::wait_read, kTuple);
      if (ec) co_return std::unexpected(ec);
    }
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
  bool pidfd_passed_ = false;
  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<Listener> make_listener(asio::any_io_executor executor, std::string endpoint,
                                        std::string expected_caller) {
  return std::make_unique<UnixListener>(std::move(executor), std::move(endpoint), std::move(expected_caller));
}

}  // namespace tavo::helper
