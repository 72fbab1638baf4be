// run_command on Linux: posix_spawnp with both streams on pipes, drained together with poll.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/run_command.h"

extern char** environ;

namespace tavo {
namespace {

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

}  // namespace

CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args) {
  std::array<Fd, 2> out_pipe;
  std::array<Fd, 2> err_pipe;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {false, start_error(program, errno)};
  out_pipe[0].fd = p[0], out_pipe[1].fd = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) return {false, start_error(program, errno)};
  err_pipe[0].fd = p[0], err_pipe[1].fd = p[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1].fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1].fd, 2);
  // Nothing else of ours (sockets, other pipes) leaks into the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_pipe[1].reset();
  err_pipe[1].reset();
  if (rc != 0) return {false, start_error(program, rc)};

  std::string out;
  std::string err;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0].fd, POLLIN, 0}, pollfd{err_pipe[0].fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {success, command_output(out, err)};
}

}  // namespace tavo
