// Minisign signatures checked with libcrypto: plain Ed25519 ("Ed") and prehashed BLAKE2b-512 ("ED"),
// the key id, and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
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

// The next piece of the signed data into the buffer; 0 at its end.
using MinisignReader = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;
// The same checks over data read in pieces from an open file (prehashed) or whole (plain).
[[nodiscard]] std::expected<void, std::string> verify_minisign_reader(const MinisignKey& key,
                                                                      const MinisignSignature& signature,
                                                                      const MinisignReader& read);

// What a package is, as its signer states it in the trusted comment (which the global signature
// covers): "varnel-tavo <version> <platform>", e.g. "varnel-tavo 1.3.0 linux-x86_64". It binds the
// package to the release that offers it, so an old signed package cannot be served as a newer one.
inline constexpr std::string_view PACKAGE_STAMP_WORD = "varnel-tavo";
struct PackageStamp {
  std::string version{};
  std::string platform{};
};
[[nodiscard]] std::expected<PackageStamp, std::string> parse_package_stamp(std::string_view trusted_comment);
// Fails unless the (verified) trusted comment names exactly this version and platform.
[[nodiscard]] std::expected<void, std::string> check_package_stamp(std::string_view trusted_comment,
                                                                   std::string_view version,
                                                                   std::string_view platform);

}  // namespace tavo
