// The vault's rules over any store: the entry's target name, the store's limits and the reading rule.
#include "app/src/device/vault.h"

#include <atomic>

#include "common/text.h"

namespace tavo {
namespace {

// UTF-16 code units of valid UTF-8 text: one per character, two beyond U+FFFF (4-byte sequences).
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

std::string too_long(std::string_view attribute, std::size_t limit, std::string_view unit) {
  return "Attribute " + std::string(attribute) + " is longer than platform limit of " +
         std::to_string(limit) + " " + std::string(unit);
}

}  // namespace

std::string vault_target(std::string_view entry) {
  std::string target(entry);
  target += '.';
  target += VAULT_SERVICE;
  return target;
}

std::expected<void, std::string> check_vault_entry(std::string_view entry, std::string_view value) {
  if (entry.empty() || !text::is_valid_utf8(entry)) return std::unexpected(std::string(VAULT_UNAVAILABLE));
  if (utf16_units(entry) > VAULT_USER_MAX_CHARS)
    return std::unexpected(too_long("user", VAULT_USER_MAX_CHARS, "chars"));
  if (utf16_units(vault_target(entry)) > VAULT_TARGET_MAX_CHARS)
    return std::unexpected(too_long("target", VAULT_TARGET_MAX_CHARS, "chars"));
  if (!text::is_valid_utf8(value))
    return std::unexpected(std::string("Attribute password is invalid: not UTF-8 text"));
  if (utf16_units(value) * 2 > VAULT_SECRET_MAX_BYTES)
    return std::unexpected(too_long("password", VAULT_SECRET_MAX_BYTES, "bytes"));
  return {};
}

std::optional<std::string> vault_get(Vault& vault, std::string_view entry) {
  auto value = vault.get(entry);
  if (!value) return std::nullopt;
  if (value->empty() || !text::is_valid_utf8(*value)) {
    wipe(*value);
    return std::nullopt;
  }
  return value;
}

std::expected<void, std::string> vault_set(Vault& vault, std::string_view entry, std::string_view value) {
  if (auto checked = check_vault_entry(entry, value); !checked) return checked;
  return vault.set(entry, value);
}

void vault_delete(Vault& vault, std::string_view entry) { vault.remove(entry); }

void vault_clear(Vault& vault) {
  for (auto entry : {DEVICE_TOKEN, WG_PRIVATE_KEY, WG_PRIVATE_KEY_PENDING, TUNNEL_CONFIG})
    vault_delete(vault, entry);
}

void vault_clear_device(Vault& vault) {
  for (auto entry : {DEVICE_TOKEN, WG_PRIVATE_KEY, TUNNEL_CONFIG}) vault_delete(vault, entry);
}

bool is_enrolled(Vault& vault) {
  auto token = vault_get(vault, DEVICE_TOKEN);
  if (!token) return false;
  wipe(*token);
  auto key = vault_get(vault, WG_PRIVATE_KEY);
  if (!key) return false;
  wipe(*key);
  return true;
}

void wipe(std::string& secret) noexcept {
  // Volatile stores the compiler may not drop as dead (the same trick as OPENSSL_cleanse, without
  // libcrypto, which the Windows cross build does not have).
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  secret.clear();
}

}  // namespace tavo
