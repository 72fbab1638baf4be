// Enrollment: keys, the machine's description and the vault sequences of the enrollment commands.
#include "app/src/device/enrollment.h"

#include <utility>

#include "app/src/core/state.h"
#include "app/src/device/device_config.h"
#include "app/src/device/machine_id.h"
#include "app/src/device/vault.h"
#include "common/base64.h"
#include "common/logs.h"
#include "common/paths.h"
#include "common/text.h"

namespace tavo {

// Enrolls in two steps with the vault between them. prepare_enrollment stores a fresh private key
// as pending and returns the public key with the machine's description; store_enrollment needs
// that pending key and makes it the real one, together with the token and the configuration.
// forget_device empties the vault under the enrollment lock. The last two notify the supervisor
// only once the vault is up to date. Moving a KeyPair copies its bytes and wipes the source's
// private key.
KeyPair::KeyPair(KeyPair&& other) noexcept : private_key(other.private_key), public_key(other.public_key) {
  wipe_bytes(other.private_key);
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  // Without the self-check, wiping the source would erase the pair's own key.
  if (this != &other) {
    private_key = other.private_key;
    public_key = other.public_key;
    wipe_bytes(other.private_key);
  }
  return *this;
}

KeyPair::~KeyPair() { wipe_bytes(private_key); }

std::expected<KeyPair, std::string> generate_keypair() {
  KeyPair pair;
  // On either early return the pair's destructor wipes whatever was drawn.
  if (auto drawn = random_bytes(pair.private_key); !drawn) return std::unexpected(drawn.error());
  auto public_key = x25519_public_key(pair.private_key);
  if (!public_key) return std::unexpected(public_key.error());
  pair.public_key = *public_key;
  return pair;
}

std::string device_name_from(std::optional<std::string> computer_name, std::optional<std::string> host_name) {
  std::string name;
  if (computer_name && !computer_name->empty()) {
    name = std::move(*computer_name);
  } else if (host_name && !host_name->empty() && text::is_valid_utf8(*host_name)) {
    name = std::move(*host_name);
  } else {
    name = DEVICE_NAME_FALLBACK;
  }
  return std::string(text::cut_code_points(name, DEVICE_NAME_MAX_CHARS));
}

std::string compute_device_name() { return device_name_from(env_text("COMPUTERNAME"), host_name()); }

std::string machine_hash_from(std::string_view machine_id) {
  // The prefix makes the result differ from a plain SHA-256 of the id; 40 of the 64 digits keep
  // 160 bits.
  std::string input(MACHINE_HASH_PREFIX);
  input += machine_id;
  return sha256_hex(input).substr(0, MACHINE_HASH_DIGITS);
}

std::string compute_machine_hash() {
  const auto id = machine_guid();
  // Without a machine id the hash follows the device name, so renaming the computer changes it.
  return machine_hash_from(id ? *id : compute_device_name());
}

std::expected<json::Value, std::string> prepare_enrollment(Vault& vault) {
  std::string private_text;
  std::string public_text;
  {
    auto pair = generate_keypair();
    if (!pair) return std::unexpected(pair.error());
    private_text = base64_encode(pair->private_key);
    public_text = base64_encode(pair->public_key);
  }  // the raw key bytes are wiped here
  SecretString pending(std::move(private_text));
  // Only the pending entry is written, so a computer already enrolled keeps its current key until
  // store_enrollment replaces it.
  if (auto stored = vault_set(vault, WG_PRIVATE_KEY_PENDING, pending.view()); !stored)
    return std::unexpected(stored.error());

  json::Value result = json::Value::object();
  result["public_key"] = public_text;
  result["device_name"] = compute_device_name();
  result["machine_hash"] = compute_machine_hash();
  result["version"] = std::string(CLIENT_VERSION);
  result["already_enrolled"] = is_enrolled(vault);
  return result;
}

std::expected<void, std::string> store_enrollment(Vault& vault, std::string_view token,
                                                  const json::Value& config, rt::Notifier& wake) {
  auto converted = device_config_from_json(config);
  if (!converted) return std::unexpected(std::string(INVALID_CONFIG_PREFIX) + converted.error());
  auto pending = vault_get(vault, WG_PRIVATE_KEY_PENDING);
  if (!pending) return std::unexpected(std::string(NO_ENROLLMENT_PENDING));
  const SecretString key(std::move(*pending));
  if (token.size() < DEVICE_TOKEN_MIN_BYTES) return std::unexpected(std::string(INVALID_TOKEN));
  const std::string config_text = write_device_config(*converted);
  // A value the store would refuse is refused before anything changes.
  for (const auto& [entry, value] :
       {std::pair{WG_PRIVATE_KEY, key.view()}, std::pair{TUNNEL_CONFIG, std::string_view(config_text)},
        std::pair{DEVICE_TOKEN, token}}) {
    if (auto checked = check_vault_entry(entry, value); !checked) return checked;
  }

  // The token is what makes the computer enrolled, so the previous one goes first and the new one
  // comes last: a store cut short (the keyring gone in the middle) leaves the computer not
  // enrolled, never an old token beside the new key or a token without its configuration. The
  // pending key stays until the end, so the same store can be made again.
  vault_delete(vault, DEVICE_TOKEN);
  if (auto r = vault_set(vault, WG_PRIVATE_KEY, key.view()); !r) return r;
  if (auto r = vault_set(vault, TUNNEL_CONFIG, config_text); !r) return r;
  if (auto r = vault_set(vault, DEVICE_TOKEN, token); !r) return r;
  vault_delete(vault, WG_PRIVATE_KEY_PENDING);
  log_line("computador matriculado");
  wake.notify();
  return {};
}

}  // namespace tavo
