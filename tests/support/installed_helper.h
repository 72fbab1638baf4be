// Test support: the real helper program installed in a folder of its own (with a client named
// VarnelTavo beside it when wanted), served on a private endpoint with a private data folder.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"

namespace tavo::test {

// The helper's whole reply to a ping.
inline constexpr std::string_view kPongLine = "{\"ok\":true,\"message\":\"pong\",\"data\":null}\n";

// A connected Unix socket to `path`, or -1.
inline int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once something listens at the Unix socket path.
inline bool endpoint_answers(const std::string& path) {
  const int fd = connect_unix(path);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Writes an executable shell script (a stand-in for an outside tool).
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

class InstalledHelper {
 public:
  // `helper_binary` is copied into <dir>/bin, and `client_binary` (when given) beside it as
  // "VarnelTavo": the helper's caller check looks for exactly that file.
  InstalledHelper(const std::filesystem::path& helper_binary,
                  const std::optional<std::filesystem::path>& client_binary)
      : bin_(dir_ / "bin"), tools_(dir_ / "tools") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(tools_);
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::copy_file(helper_binary, bin_ / "VarnelTavoHelper");
    if (client_binary) std::filesystem::copy_file(*client_binary, bin_ / "VarnelTavo");
  }

  // Starts "--console" on the private endpoint. `env` adds or removes variables; ProgramData
  // points at the private data folder and the stand-in tools come first on PATH.
  void start(std::map<std::string, std::optional<std::string>> env = {}, std::vector<std::string> extra = {},
             std::vector<std::string> prefix = {}) {
    env.try_emplace("ProgramData", (dir_ / "programdata").string());
    env.try_emplace("PATH", tools_.string() + ":" + std::string(std::getenv("PATH")));
    if (!env.contains("TAVO_DEV")) env["TAVO_DEV"] = std::nullopt;
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back((bin_ / "VarnelTavoHelper").string());
    argv.push_back("--console");
    argv.push_back("--endpoint");
    argv.push_back(endpoint());
    for (auto& e : extra) argv.push_back(std::move(e));
    process_ = std::make_unique<ChildProcess>(std::move(argv), env, dir_ / "out");
  }

  // Waits until the endpoint accepts connections (at most 10 s).
  [[nodiscard]] bool wait_ready() const {
    for (int i = 0; i < 1000; ++i) {
      if (endpoint_answers(endpoint())) return true;
      if (process_ && !process_->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  [[nodiscard]] bool start_and_wait(std::map<std::string, std::optional<std::string>> env = {}) {
    start(std::move(env));
    return wait_ready();
  }

  // SIGTERM, then the exit code.
  std::optional<int> stop() {
    if (!process_) return std::nullopt;
    process_->signal(SIGTERM);
    return process_->wait_for(std::chrono::seconds(10));
  }

  [[nodiscard]] std::string endpoint() const { return (dir_ / "run" / "helper.sock").string(); }
  [[nodiscard]] std::filesystem::path client() const { return bin_ / "VarnelTavo"; }
  [[nodiscard]] std::filesystem::path data_dir() const { return dir_ / "programdata" / "Varnel" / "Tavo"; }
  [[nodiscard]] std::filesystem::path tools() const { return tools_; }
  [[nodiscard]] std::filesystem::path root() const { return dir_.path(); }
  [[nodiscard]] std::string log() const { return read_file(data_dir() / "logs" / "helper.log"); }
  [[nodiscard]] ChildProcess& process() { return *process_; }

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path tools_;
  std::unique_ptr<ChildProcess> process_;
};

// What the installed client (VarnelTavo beside the helper) printed for one request.
inline std::string client_says(InstalledHelper& helper, const std::string& request_json) {
  ChildProcess client({helper.client().string(), helper.endpoint(), request_json}, {},
                      helper.root() / "client-out");
  if (!client.wait_for(std::chrono::seconds(60))) return "<client hung>";
  return client.out();
}

}  // namespace tavo::test
