// Enrollment of this computer with the server: the key pair, the machine's description, and the
// bodies of the page commands prepare_enrollment and store_enrollment.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/device/crypto.h"
#include "common/json.h"
#include "common/runtime/notifier.h"

namespace tavo {

class Vault;

inline constexpr std::string_view NO_ENROLLMENT_PENDING = "nenhuma matrícula em andamento";
inline constexpr std::string_view INVALID_TOKEN = "token inválido";
inline constexpr std::string_view INVALID_CONFIG_PREFIX = "configuração inválida: ";

inline constexpr std::string_view DEVICE_NAME_FALLBACK = "computador";
inline constexpr std::size_t DEVICE_NAME_MAX_CHARS = 60;
inline constexpr std::string_view MACHINE_HASH_PREFIX = "varnel-tavo:";
inline constexpr std::size_t MACHINE_HASH_DIGITS = 40;
inline constexpr std::size_t DEVICE_TOKEN_MIN_BYTES = 20;

// A WireGuard key pair; the private key is wiped when the pair goes away.
struct KeyPair {
  Key32 private_key{};
  Key32 public_key{};
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  ~KeyPair();
};

// 32 bytes from the OS generator, kept unclamped as the private key, and their X25519 public key.
// Fails, with no key, when the generator fails.
[[nodiscard]] std::expected<KeyPair, std::string> generate_keypair();

// COMPUTERNAME when set and not empty, else the host name, else "computador"; at most 60 characters.
[[nodiscard]] std::string compute_device_name();
[[nodiscard]] std::string device_name_from(std::optional<std::string> computer_name,
                                           std::optional<std::string> host_name);

// The first 40 hex digits of SHA-256 of "varnel-tavo:" + the machine id (the device name when
// there is none). Stable across enrollments; never reveals the id itself.
[[nodiscard]] std::string compute_machine_hash();
[[nodiscard]] std::string machine_hash_from(std::string_view machine_id);

// Page command body: a new pending key in the vault, and the object the page registers with the
// server ({public_key, device_name, machine_hash, version, already_enrolled}). On a vault failure
// its text, and nothing else happens. Blocks on the store: run it off the UI thread.
[[nodiscard]] std::expected<json::Value, std::string> prepare_enrollment(Vault& vault);

// Page command body: checks the configuration, the pending key and the token (at least 20 bytes)
// and that the store takes all three values, then deletes the previous token and stores the key,
// the configuration and last the token, drops the pending key, logs and wakes the supervisor. A
// failed write returns its text at once: the computer is then not enrolled (no token), earlier
// writes and the pending key stay. Blocks on the store: run it off the UI thread.
[[nodiscard]] std::expected<void, std::string> store_enrollment(Vault& vault, std::string_view token,
                                                                const json::Value& config,
                                                                rt::Notifier& wake);

}  // namespace tavo
