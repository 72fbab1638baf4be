// Test support: a child program started with extra environment, its output kept in files.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Starts a program with an adjusted copy of this process's environment and follows it until it is
// reaped. The constructor spawns it with its output sent to two files, wait_for() polls for its
// end and stores the exit code, and the destructor kills whatever has not been reaped. The stored
// code and the pid together decide whether signals are still sent.
extern char** environ;

namespace tavo::test {

class ChildProcess {
 public:
  // `env`: variables to set, or to remove when given no value.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env,
               const std::filesystem::path& output_dir) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      // Splits at the first equals sign only, so "A=b=c" gives the name A and the value "b=c".
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v)
        vars[k] = *v;
      else
        vars.erase(k);
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
    // The pointers are taken only once `flat` is complete, because a later push_back could move
    // the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::filesystem::create_directories(output_dir);
    // Each call to counter() advances it, so the first child writes to stdout-1 and stderr-2.
    stdout_path_ = output_dir / ("stdout-" + std::to_string(counter()));
    stderr_path_ = output_dir / ("stderr-" + std::to_string(counter()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After a failed spawn the pid must be -1, which makes running() false; kill() with -1 would
    // reach every process this one may signal.
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      (void)wait_for(std::chrono::seconds(10));
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Turns false only once wait_for() has collected the exit code, so a child that ended by itself
  // still counts as running until then.
  [[nodiscard]] bool running() const { return pid_ > 0 && !exit_code_; }
  void signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }

  // The exit code (128 + signal when killed), or none when still running after `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls return the stored code. If the start failed,
    // the answer is none.
    if (exit_code_ || pid_ <= 0) return exit_code_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      // The deadline is checked after waitpid, so even a zero timeout looks at the child once.
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  [[nodiscard]] std::string out() const { return slurp(stdout_path_); }
  [[nodiscard]] std::string err() const { return slurp(stderr_path_); }

 private:
  static int counter() {
    static int n = 0;
    return ++n;
  }
  // A file that cannot be opened reads as an empty string. While the child runs, the result is
  // what it has written so far.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

}  // namespace tavo::test
