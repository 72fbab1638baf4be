// run_command on Linux: posix_spawnp into a process group of its own with both streams on pipes,
// drained together with poll until the program ends or its time is up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/run_command.h"

extern char** environ;

namespace tavo {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string start_error(const std::string& program, int err) {
  return "falha ao iniciar " + program + ": " + std::strerror(err);
}

// Whether the child has ended, without reaping it: until it is reaped its pid, and with it the
// number of its process group, cannot be given to anyone else, so signalling the group stays safe.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The child's stdout and stderr, read as they come, and what woke the wait for its end.
class Streams {
 public:
  Streams(int out_fd, int err_fd, int pidfd)
      : fds_{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}, pollfd{pidfd, POLLIN, 0}} {}

  // Reads what arrives until the child may have ended or `until` passed. Without a pidfd (kernels
  // before 5.3) nothing wakes the wait when the child ends: it looks again every 50 ms.
  void wait(Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    left = std::clamp(left, std::chrono::milliseconds(0),
                      fds_[2].fd < 0 ? std::chrono::milliseconds(50) : std::chrono::milliseconds(60'000));
    const int n = ::poll(fds_.data(), fds_.size(), static_cast<int>(left.count()));
    if (n <= 0) return;
    for (std::size_t i = 0; i < 2; ++i)
      if (fds_[i].fd >= 0 && fds_[i].revents != 0) read_available(i);
  }

  // What is already in the pipes. Once the child has ended, everything it wrote is there: a
  // descendant that keeps a pipe open cannot hold the call.
  void drain() {
    for (std::size_t i = 0; i < 2; ++i)
      if (fds_[i].fd >= 0) read_available(i);
  }

  std::string out;
  std::string err;

 private:
  void read_available(std::size_t i) {
    std::string& sink = i == 0 ? out : err;
    int pending = 0;
    if (::ioctl(fds_[i].fd, FIONREAD, &pending) != 0) pending = 0;
    char buf[8192];
    // At most what was there when this began (at least one read, to see an end of file), so a
    // descendant that writes without pause cannot hold us here either.
    std::size_t budget = std::max<std::size_t>(static_cast<std::size_t>(pending), 1);
    while (budget > 0) {
      const ssize_t n = ::read(fds_[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
        budget -= std::min(budget, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fds_[i].fd = -1;  // end, or broken
        return;
      }
    }
  }

  std::array<pollfd, 3> fds_;
};

// Through syscall(2): glibc 2.36 has no wrapper with C linkage.
int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signal_all(pid_t pid, int sig) {
  ::kill(-pid, sig);  // the group: the tool and what it started
  ::kill(pid, sig);   // and the tool, should it have moved to another group
}

}  // namespace

CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  std::array<Fd, 2> out_pipe;
  std::array<Fd, 2> err_pipe;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {false, start_error(program, errno)};
  out_pipe[0].fd = p[0], out_pipe[1].fd = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) return {false, start_error(program, errno)};
  err_pipe[0].fd = p[0], err_pipe[1].fd = p[1];
  // Our ends only: the tool gets its ends as they are.
  ::fcntl(out_pipe[0].fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe[0].fd, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1].fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1].fd, 2);
  // Nothing else of ours (sockets, other pipes) leaks into the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so that at its limit the tool goes together with whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out_pipe[1].reset();
  err_pipe[1].reset();
  if (rc != 0) return {false, start_error(program, rc)};

  Fd pidfd{pidfd_of(pid)};
  Streams streams(out_pipe[0].fd, err_pipe[0].fd, pidfd.fd);
  while (!ended(pid) && Clock::now() < deadline) streams.wait(deadline);
  const bool timed_out = !ended(pid);
  if (timed_out) {
    signal_all(pid, SIGTERM);
    const auto grace = Clock::now() + COMMAND_KILL_GRACE;
    while (!ended(pid) && Clock::now() < grace) streams.wait(grace);
    // Also when the tool itself has ended: what it started may have ignored the request.
    signal_all(pid, SIGKILL);
  }
  streams.drain();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return timed_out_outcome(program, time_limit, streams.out, streams.err);
  const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {success, command_output(streams.out, streams.err)};
}

}  // namespace tavo
