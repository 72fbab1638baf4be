// Test support: key pairs and signatures made by the minisign tool itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/run_command.h"
#include "tests/support/scoped_env.h"

namespace tavo::test {

struct MinisignPair {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;
};

// A fresh unencrypted key pair in `dir` named `name`; empty paths when the tool failed.
inline MinisignPair minisign_generate(const std::filesystem::path& dir, const std::string& name) {
  MinisignPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  auto out = run_command("minisign",
                         {"-G", "-W", "-f", "-p", pair.public_key.string(), "-s", pair.secret_key.string()});
  if (!out.success) return {};
  return pair;
}

// Signs `file` into `file`.minisig and returns that file's text; empty when the tool failed.
// `legacy` makes the plain Ed25519 form, otherwise the prehashed one.
inline std::string minisign_sign(const std::filesystem::path& file, const MinisignPair& key,
                                 const std::string& trusted_comment, bool legacy) {
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", key.secret_key.string(), "-m", file.string(), "-x",
                                   sig,  "-t", trusted_comment};
  if (legacy) args.insert(args.begin() + 1, "-l");
  if (!run_command("minisign", args).success) return {};
  return read_file(sig);
}

}  // namespace tavo::test
