// Test support: runs the real tavo-devserver process on free loopback ports and drives its control interface.
// Link tavo_devserver_fixture (it carries the program's path and cpp-httplib).
#pragma once

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/src/core/policy.h"
#include "app/src/http/http_client.h"
#include "common/json.h"
#include "tavo/build_config.h"
#include "tests/support/scoped_env.h"

extern char** environ;

namespace tavo::test {

class DevServer {
 public:
  struct Options {
    std::string listen = "127.0.0.1";
    std::string certificate = "dev";    // dev | untrusted | expired
    std::vector<std::string> tokens{};  // devices known from the start
    std::vector<std::string> extra_args{};
    std::chrono::milliseconds ready_within{10000};  // a large update package takes longer to sign
  };

  DevServer() : DevServer(Options{}) {}
  explicit DevServer(Options options) : options_(std::move(options)) {
    const auto ready = dir_ / "ready.json";
    std::vector<std::string> args = {
        TAVO_DEVSERVER,      "--listen", options_.listen, "--port",       "0",
        "--control-port",    "0",        "--ready-file",  ready.string(), "--certificate",
        options_.certificate};
    for (const auto& t : options_.tokens) {
      args.push_back("--token");
      args.push_back(t);
    }
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TAVO_DEVSERVER, nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("could not start tavo-devserver");
    }
    // Bounded wait for the ready file; a devserver that dies early fails at once.
    for (int i = 0; i < options_.ready_within.count() / 20 && !std::filesystem::exists(ready); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("tavo-devserver exited during start-up");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto doc = json::parse_strict(read_file(ready));
    if (!doc) {
      stop();
      throw std::runtime_error("tavo-devserver did not become ready");
    }
    port_ = (*doc)["port"].get<std::uint16_t>();
    control_port_ = (*doc)["control_port"].get<std::uint16_t>();
  }

  ~DevServer() { stop(); }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::uint16_t control_port() const { return control_port_; }

  // A policy whose names are the build's and whose server address is this devserver's.
  [[nodiscard]] Policy policy() const {
    Policy p = Policy::defaults();
    p.server_ip = options_.listen;
    return p;
  }

  // Points both clients at this devserver; the cloud client also trusts the development CA.
  [[nodiscard]] ApiTarget target() const {
    const std::string host =
        options_.listen.find(':') != std::string::npos ? "[" + options_.listen + "]" : options_.listen;
    return ApiTarget{.server_port = port_,
                     .plain_connect_to_for_test = host + ":" + std::to_string(port_),
                     .plain_extra_root_for_test = std::string(build::INTERNAL_CA_PEM)};
  }

  // POST /_control/<what> with a JSON body; throws when the devserver refuses it.
  void control(const std::string& what, const json::Value& body = json::Value::object()) {
    auto res = client().Post(("/_control/" + what).c_str(), json::write_compact(body), "application/json");
    if (!res || res->status != 200) {
      throw std::runtime_error("control " + what +
                               " failed: " + (res ? res->body : std::string("no answer")));
    }
  }
  void respond(const std::string& path, int status, const std::string& body = "",
               const json::Value& headers = json::Value::object()) {
    control("respond", {{"path", path}, {"status", status}, {"body", body}, {"headers", headers}});
  }

  // Everything the TLS side received, oldest first.
  [[nodiscard]] json::Value requests() {
    auto res = client().Get("/_control/requests");
    if (!res || res->status != 200) throw std::runtime_error("control requests failed");
    return json::Value::parse(res->body);
  }

 private:
  httplib::Client client() {
    httplib::Client c(options_.listen, control_port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
  }

  Options options_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace tavo::test
