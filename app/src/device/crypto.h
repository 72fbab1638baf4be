// Cryptographic building blocks of the client: OS randomness, X25519 and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavo {

using Key32 = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's cryptographic generator.
[[nodiscard]] std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// X25519 of `scalar` and the base point 9 (RFC 7748); the scalar is clamped inside, not in place.
[[nodiscard]] std::expected<Key32, std::string> x25519_public_key(const Key32& scalar);
// X25519 of `scalar` and the point `u`, for checking against the RFC's vectors.
[[nodiscard]] std::expected<Key32, std::string> x25519(const Key32& scalar, const Key32& u);

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view data);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

}  // namespace tavo
