// Test support: WireGuard's own tool as the reference for keys.
#pragma once

#include <string>

#include "common/run_command.h"

namespace tavo::test {

// `wg <args>` through the shell (pipes allowed), its trimmed output.
inline std::string wg(const std::string& args) { return run_command("sh", {"-c", "wg " + args}).output; }

// The public key `wg pubkey` derives from a base64 private key (base64 needs no shell quoting).
inline std::string wg_pubkey(const std::string& private_base64) {
  return run_command("sh", {"-c", "printf '%s' '" + private_base64 + "' | wg pubkey"}).output;
}

}  // namespace tavo::test
