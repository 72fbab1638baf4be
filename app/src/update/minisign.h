// Minisign signatures checked with libcrypto: plain Ed25519 ("Ed") and prehashed BLAKE2b-512 ("ED"),
// the key id, and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavo {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment{};
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key file ("untrusted comment: ..." then the key line) or its key line alone.
[[nodiscard]] std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);
// The build's form: the whole public key file as standard base64.
[[nodiscard]] std::expected<MinisignKey, std::string> decode_minisign_key(std::string_view base64_file);

// A signature file: untrusted comment, signature line, trusted comment, global signature line.
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks the key id, the file's signature and the trusted comment's; the file is read in pieces
// (prehashed) or mapped whole (plain).
[[nodiscard]] std::expected<void, std::string> verify_minisign_file(const MinisignKey& key,
                                                                    const MinisignSignature& signature,
                                                                    const std::filesystem::path& file);
[[nodiscard]] std::expected<void, std::string> verify_minisign_bytes(const MinisignKey& key,
                                                                     const MinisignSignature& signature,
                                                                     std::string_view data);

}  // namespace tavo
