// The endpoint on Linux: a Unix socket, mode 0666 (any local user may connect; the caller check
// decides who is served), in a folder that must belong to the helper's user and be writable by
// no one else, so nobody can replace the socket. A lock file beside the socket makes sure only one
// helper owns it: a second one fails to prepare and never unlinks a live helper's socket.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "helper/src/endpoint.h"

namespace tavo::helper {
namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string errno_text(int err) { return std::strerror(err); }

class UnixConnection final : public Connection {
 public:
  explicit UnixConnection(stream_protocol::socket socket) : socket_(std::move(socket)) {}

  std::expected<std::string, std::string> caller_executable() override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
      return std::unexpected(errno_text(errno));
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe.string();
  }

  asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(std::span<char> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    co_return std::pair{ec, n};
  }

  asio::awaitable<void> write_all(std::string_view bytes) override {
    (void)co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  }

  void write_all_blocking(std::string_view bytes) override {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

 private:
  stream_protocol::socket socket_;
};

class UnixListener final : public Listener {
 public:
  UnixListener(asio::any_io_executor executor, std::string endpoint)
      : acceptor_(std::move(executor)), endpoint_(std::move(endpoint)) {}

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
    co_return std::make_unique<UnixConnection>(std::move(socket));
  }

 private:
  std::expected<void, std::string> secure_folder() const {
    const fs::path dir = fs::path(endpoint_).parent_path();
    if (::mkdir(dir.c_str(), 0755) == 0) {
      ::chmod(dir.c_str(), 0755);  // whatever the umask: local users must reach the socket
    } else if (errno != EEXIST) {
      return std::unexpected(dir.string() + ": " + errno_text(errno));
    }
    struct stat st {};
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
  int lock_fd_ = -1;
};

}  // namespace

std::unique_ptr<Listener> make_listener(asio::any_io_executor executor, std::string endpoint) {
  return std::make_unique<UnixListener>(std::move(executor), std::move(endpoint));
}

bool caller_matches(std::string_view actual, std::string_view expected) { return actual == expected; }

}  // namespace tavo::helper
