// Test support: WireGuard's own tool as the reference for keys, and network namespaces that can
// each hold a tunnel of the product's name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/run_command.h"

namespace tavo::test {

// `wg <args>` through the shell (pipes allowed), its trimmed output.
inline std::string wg(const std::string& args) { return run_command("sh", {"-c", "wg " + args}).output; }

// The public key `wg pubkey` derives from a base64 private key (base64 needs no shell quoting).
inline std::string wg_pubkey(const std::string& private_base64) {
  return run_command("sh", {"-c", "printf '%s' '" + private_base64 + "' | wg pubkey"}).output;
}

// The command prefix that runs a program in network namespace `ns` with a /var/run/wireguard of its
// own (`run_dir`). wireguard-go names its control socket after the interface alone and namespaces do
// not separate files, so two tunnels of the product's name on one machine (tests side by side, or
// two test runs) would share one socket and the second would fail with "unix socket in use". Every
// command that talks to the tunnel (the helper, `wg show`) runs behind the same prefix.
inline std::vector<std::string> in_namespace(const std::string& ns, const std::filesystem::path& run_dir) {
  return {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mkdir -p /var/run/wireguard && mount --bind \"$0\" /var/run/wireguard && exec ip netns exec \"$@\"",
      run_dir.string(),
      ns};
}

// The same prefix as one shell line, each word quoted.
inline std::string in_namespace_line(const std::string& ns, const std::filesystem::path& run_dir) {
  std::string line;
  for (const auto& word : in_namespace(ns, run_dir)) {
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "' ";
  }
  return line;
}

// Runs `args` in namespace `ns` behind the prefix above.
inline CommandOutcome run_in_namespace(const std::string& ns, const std::filesystem::path& run_dir,
                                       const std::vector<std::string>& args) {
  auto argv = in_namespace(ns, run_dir);
  const std::string program = argv.front();
  argv.erase(argv.begin());
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(program, argv);
}

}  // namespace tavo::test
