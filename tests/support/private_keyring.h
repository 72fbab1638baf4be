// Test support: a Secret Service that a test may kill and start again. gnome-keyring runs on a D-Bus
// bus of the test's own that starts no service by itself, so a call while the daemon is dead fails
// at once instead of starting a second daemon (which would have no password and the caller's real
// home); its keyring files stay in the test's folder, so a daemon started again finds what the
// killed one had written. Programs that use it run as children with `env()`.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"

namespace tavo::test {

class PrivateKeyring {
 public:
  PrivateKeyring() {
    for (const char* sub : {"home", "data", "run", "out"}) std::filesystem::create_directories(dir_ / sub);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    write_file(dir_ / "password", "test-password");
    write_file(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" +
                   bus_path().string() +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                 "--nopidfile"},
        std::map<std::string, std::optional<std::string>>{}, dir_ / "out");
    for (int i = 0; i < 1000 && bus_->running() && !std::filesystem::exists(bus_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateKeyring() {
    (void)kill();
    bus_->signal(SIGTERM);
    (void)bus_->wait_for(std::chrono::seconds(10));
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts the daemon, unlocked with the same password each time, and waits (at most 20 s) until
  // its login collection answers unlocked.
  [[nodiscard]] bool start() {
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "sh", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
            (dir_ / "password").string()},
        env(), dir_ / "out");
    for (int i = 0; i < 200 && daemon_->running(); ++i) {
      if (unlocked()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // SIGKILL (no chance to write anything more) unless it has ended already; waits until it is gone
  // and returns how it ended (128 + the signal when killed).
  std::optional<int> kill() {
    if (!daemon_) return std::nullopt;
    daemon_->signal(SIGKILL);
    return daemon_->wait_for(std::chrono::seconds(10));
  }

  [[nodiscard]] pid_t daemon_pid() const { return daemon_ ? daemon_->pid() : -1; }

  [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path().string()},
            {"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"GNOME_KEYRING_CONTROL", std::nullopt}};
  }

 private:
  [[nodiscard]] std::filesystem::path bus_path() const { return dir_ / "bus"; }
  [[nodiscard]] bool unlocked() const {
    ChildProcess ask({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                      "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                      "string:org.freedesktop.Secret.Collection", "string:Locked"},
                     env(), dir_ / "out");
    return ask.wait_for(std::chrono::seconds(10)) == 0 &&
           ask.out().find("boolean false") != std::string::npos;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace tavo::test
