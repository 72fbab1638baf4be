// Test support: WireGuard's own tool as the reference for keys, and network namespaces that can
// each hold a tunnel of the product's name.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "common/run_command.h"
#include "tests/support/scoped_env.h"

namespace tavo::test {

// `wg <args>` through the shell (pipes allowed), its trimmed output.
inline std::string wg(const std::string& args) { return run_command("sh", {"-c", "wg " + args}).output; }

// The public key `wg pubkey` derives from a base64 private key (base64 needs no shell quoting).
inline std::string wg_pubkey(const std::string& private_base64) {
  return run_command("sh", {"-c", "printf '%s' '" + private_base64 + "' | wg pubkey"}).output;
}

// A network namespace that can hold a tunnel of the product's name, with a /var/run/wireguard of its
// own. wireguard-go names its control socket after the interface alone and namespaces do not
// separate files, so two such tunnels on one machine (tests side by side, or two test runs) would
// otherwise share one socket and the second would fail with "unix socket in use". Every command that
// talks to the tunnel (the helper, `wg show`) runs behind `prefix()`. Deleting the namespace deletes
// the tunnel's link first, which also ends the userspace daemon that serves it.
class TunnelNamespace {
 public:
  // `tag` tells the namespaces of one test apart; the process id tells tests apart.
  explicit TunnelNamespace(const std::string& tag)
      : name_("tavo-" + tag + std::to_string(::getpid())),
        created_(run_command("ip", {"netns", "add", name_}).success) {}
  ~TunnelNamespace() {
    if (!created_) return;
    (void)run_command("ip", {"-n", name_, "link", "delete", "dev", "VarnelTavo"});
    (void)run_command("ip", {"netns", "del", name_});
  }
  TunnelNamespace(const TunnelNamespace&) = delete;
  TunnelNamespace& operator=(const TunnelNamespace&) = delete;

  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // The command prefix: a private mount namespace binds the run folder, then `ip netns exec`
  // (which copies that mount namespace) enters the network namespace.
  [[nodiscard]] std::vector<std::string> prefix() const {
    return {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mkdir -p /var/run/wireguard && mount --bind \"$0\" /var/run/wireguard && exec ip netns exec \"$@\"",
        run_.path().string(),
        name_};
  }

  // The same prefix as one shell line, each word quoted.
  [[nodiscard]] std::string prefix_line() const {
    std::string line;
    for (const auto& word : prefix()) {
      line += '\'';
      for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += "' ";
    }
    return line;
  }

  // Runs `args` behind the prefix.
  [[nodiscard]] CommandOutcome run(const std::vector<std::string>& args) const {
    auto argv = prefix();
    const std::string program = argv.front();
    argv.erase(argv.begin());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(program, argv);
  }

 private:
  TempDir run_;  // destroyed after the destructor has ended the daemon that uses it
  std::string name_;
  bool created_;
};

}  // namespace tavo::test
