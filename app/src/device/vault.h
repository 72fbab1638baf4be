// The credential vault: the device's secrets in the platform's credential store, never in files.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::string_view VAULT_SERVICE = "VarnelTavo";

// The four entries.
inline constexpr std::string_view DEVICE_TOKEN = "device_token";
inline constexpr std::string_view WG_PRIVATE_KEY = "wg_private_key";
inline constexpr std::string_view WG_PRIVATE_KEY_PENDING = "wg_private_key_pending";
inline constexpr std::string_view TUNNEL_CONFIG = "tunnel_config";

// Limits of the Windows credential store, kept on every platform so a value stored on one is
// accepted on the other: the secret as UTF-16 bytes, the user name and the target name in characters.
inline constexpr std::size_t VAULT_SECRET_MAX_BYTES = 2560;
inline constexpr std::size_t VAULT_USER_MAX_CHARS = 513;
inline constexpr std::size_t VAULT_TARGET_MAX_CHARS = 32767;

inline constexpr std::string_view VAULT_UNAVAILABLE = "cofre indisponível";

// One store. Every call addresses the entry afresh; nothing is cached. Implementations take no
// lock of their own (the store serialises single reads and writes) and may block: callers on the
// async run time hop onto the blocking pool first.
class Vault {
 public:
  virtual ~Vault() = default;
  // The stored bytes; none when the entry is missing or the store fails.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view entry) = 0;
  // Creates or replaces the entry in one write. The value has passed `check_vault_entry`.
  [[nodiscard]] virtual std::expected<void, std::string> set(std::string_view entry,
                                                             std::string_view value) = 0;
  // Every failure, a missing entry included, is ignored.
  virtual void remove(std::string_view entry) = 0;
};

// How long one call to the store may take. A stalled Secret Service must not hold the supervisor's
// cycle or a thread of the blocking pool for longer: the call is cancelled and fails.
inline constexpr std::chrono::milliseconds VAULT_CALL_LIMIT{5000};

// The platform's store: Secret Service (libsecret) on Linux, Credential Manager on Windows. Each
// call ends within `call_limit`; a write that runs into it fails with "Couldn't access platform
// secure storage: o chaveiro não respondeu em <n> ms".
[[nodiscard]] std::unique_ptr<Vault> make_platform_vault(
    std::chrono::milliseconds call_limit = VAULT_CALL_LIMIT);

// entry + "." + VAULT_SERVICE: the name under which the store keeps an entry.
[[nodiscard]] std::string vault_target(std::string_view entry);

// The checks the store makes before a write, with its texts: "cofre indisponível" for an entry
// that cannot be addressed, the length message for a name or value over its limit, and
// "Attribute <name> is invalid: <reason>" for a value that is not text.
[[nodiscard]] std::expected<void, std::string> check_vault_entry(std::string_view entry,
                                                                 std::string_view value);

// The stored text; none for a missing entry, any store error, bytes that are not UTF-8, or an
// empty value. Never reports an error.
[[nodiscard]] std::optional<std::string> vault_get(Vault& vault, std::string_view entry);
[[nodiscard]] std::expected<void, std::string> vault_set(Vault& vault, std::string_view entry,
                                                         std::string_view value);
void vault_delete(Vault& vault, std::string_view entry);
// Deletes device_token, wg_private_key, wg_private_key_pending and tunnel_config, in this order.
void vault_clear(Vault& vault);
// Deletes device_token, wg_private_key and tunnel_config: a device the server refused. A pending
// key stays, since it belongs to an enrollment started since.
void vault_clear_device(Vault& vault);
// device_token and then wg_private_key both present; the key is not read without a token.
[[nodiscard]] bool is_enrolled(Vault& vault);

// Overwrites a string's bytes with zeros before it goes away; used for every copy of a secret.
void wipe(std::string& secret) noexcept;

// A string that is wiped when it goes away.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.value_.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe(value_);
      value_ = std::move(other.value_);
      other.value_.clear();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(value_); }

  [[nodiscard]] const std::string& str() const { return value_; }
  [[nodiscard]] std::string_view view() const { return value_; }

 private:
  std::string value_;
};

}  // namespace tavo
