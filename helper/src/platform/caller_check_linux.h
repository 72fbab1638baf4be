// The Linux caller check: whether the process that wrote a request's bytes runs the installed client.
//
// What it proves: that the bytes were written by a process running the installed client's file.
// Every chunk read comes with the credentials the kernel stamped on it when it was written
// (SO_PASSCRED) and, where the kernel offers it, a pidfd of the writer (SO_PASSPIDFD, Linux 6.5);
// the process that connected is held the same way (SO_PEERPIDFD). A pidfd pins the process, so a
// pid that was reused in between cannot pass: the executable is read through /proc/<pid>/exe and
// then the pidfd must still name a live process. A chunk stamped with the pid of the process that
// connected, checked so at once, passes on that check while that process is still alive after the
// read. The executable is compared as a file (device and inode), never by path text, which a private mount
// namespace can fake; the client file and its folder must belong to root (or the helper's own user) and be
// writable by no one else.
//
// What it cannot prove: that the client's own code wrote them. Code injected into the genuine
// client (LD_PRELOAD, a debugger, a process that writes its request and then executes the client)
// passes any check on the program image, and any local user can run the client. On kernels before
// 6.5 the writer's pid is opened after the read, a window as short as the kernel allows in which it
// could be reused. The checks of each request (the strict JSON reader, validate_tunnel_config) are
// the boundary that must hold for every caller.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tavo::helper {

// A descriptor closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // The descriptor, no longer closed here.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A file as the kernel knows it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The installed client at `path`, when it and its folder may be trusted; why not, as a lower-case
// phrase.
[[nodiscard]] std::expected<FileId, std::string> installed_client_id(const std::string& path);

// Asks the kernel to stamp every chunk written to `socket_fd` with its writer. Whether it will also
// hand over a pidfd of each chunk's writer (Linux 6.5 and later). Set on the listening socket, it
// holds for every connection accepted from it.
bool pass_credentials(int socket_fd);

// What the kernel handed over beside one chunk.
struct Ancillary {
  std::optional<ucred> credentials;
  OwnedFd pidfd;
};

// Takes the writer's credentials and pidfd out of a message read with recvmsg; descriptors a
// caller passed are closed.
[[nodiscard]] Ancillary take_ancillary(msghdr& msg);

// Whether the process that connected to `socket_fd` (its credentials `peer`, as the kernel recorded
// them at connect) runs the installed client; a pidfd holding that process when it does.
[[nodiscard]] std::expected<OwnedFd, std::string> check_connected_process(int socket_fd, const ucred& peer,
                                                                          const FileId& client);

// The pid of the process that wrote the next bytes queued on `socket_fd` (pass_credentials set),
// read without taking them and without a pidfd of that writer, so that the checked caller's own
// bytes cost no descriptor (0 for a writer outside the helper's pid namespace, -1 when the stream
// has ended or failed: the read that follows says how); none when no bytes have come yet. A read
// takes bytes of one writer at a time, so the next read starts with the bytes peeked here.
[[nodiscard]] std::optional<pid_t> peek_writer(int socket_fd);

// The process that connected, once check_connected_process passed it.
struct CheckedPeer {
  pid_t pid = 0;
  int pidfd = -1;
  // Seen alive after the chunk's writer was peeked with its pid: that pid named it from its connect
  // until after those bytes were queued, so they need no check of their own.
  bool alive_after_peek = false;
};

// Whether the next bytes queued on `socket_fd` were written by `peer` itself: peeked (peek_writer)
// with its pid, and the peer alive after that. None when no bytes have come yet.
[[nodiscard]] std::optional<bool> next_bytes_from_peer(int socket_fd, const CheckedPeer& peer);

// Whether the writer of one chunk runs the installed client at `client_path`. `client`: its identity,
// read here on first use and kept by the caller for the connection; `pidfd_passed`: what
// pass_credentials answered for the socket. A writer that is the checked peer itself (its pid, the
// peer still alive after the read, so that pid cannot have named another process meanwhile) passes
// on the peer's check (and without a pidfd of its own).
[[nodiscard]] std::expected<void, std::string> check_chunk_writer(Ancillary& extra, bool pidfd_passed,
                                                                  const std::string& client_path,
                                                                  std::optional<FileId>& client,
                                                                  const CheckedPeer& peer);

}  // namespace tavo::helper
