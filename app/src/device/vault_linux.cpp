// The vault on Linux: items of the Secret Service (gnome-keyring, KWallet) through libsecret.
#include <libsecret/secret.h>

#include <memory>

#include "app/src/device/vault.h"

namespace tavo {
namespace {

// Items carry the Windows credential's names as attributes, so `secret-tool lookup target
// device_token.VarnelTavo` finds one. The schema name is part of the stored format: keep it.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"com.varnel.Tavo.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct HashTableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;
using Error = std::unique_ptr<GError, ErrorFree>;

// The attribute table holds its own copies of the strings.
Attributes attributes_for(std::string_view entry) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  auto put = [&](const char* key, std::string_view value) {
    g_hash_table_insert(table.get(), g_strdup(key), g_strndup(value.data(), value.size()));
  };
  put("target", vault_target(entry));
  put("service", VAULT_SERVICE);
  put("username", entry);
  return table;
}

// No bus, no Secret Service on it, a locked or missing collection: the store cannot be reached.
// Everything else the service reports is a failure of the store itself.
std::string store_error_text(const GError* error) {
  const std::string detail =
      error != nullptr && error->message != nullptr ? error->message : "erro desconhecido";
  const bool unreachable =
      error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && (error->code == SECRET_ERROR_IS_LOCKED ||
                                                              error->code == SECRET_ERROR_NO_SUCH_OBJECT)));
  return (unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") +
         detail;
}

class SecretServiceVault final : public Vault {
 public:
  std::optional<std::string> get(std::string_view entry) override {
    auto attributes = attributes_for(entry);
    GError* raw_error = nullptr;
    std::unique_ptr<SecretValue, ValueFree> value(
        secret_password_lookupv_binary_sync(credential_schema(), attributes.get(), nullptr, &raw_error));
    Error error(raw_error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  std::expected<void, std::string> set(std::string_view entry, std::string_view value) override {
    auto attributes = attributes_for(entry);
    const std::string label = vault_target(entry);
    // The service's value lives in non-pageable memory that libsecret zeroes when it is released.
    std::unique_ptr<SecretValue, ValueFree> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw_error = nullptr;
    const gboolean stored =
        secret_password_storev_binary_sync(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), secret.get(), nullptr, &raw_error);
    Error error(raw_error);
    if (!stored) return std::unexpected(store_error_text(error.get()));
    return {};
  }

  void remove(std::string_view entry) override {
    auto attributes = attributes_for(entry);
    GError* raw_error = nullptr;
    secret_password_clearv_sync(credential_schema(), attributes.get(), nullptr, &raw_error);
    Error error(raw_error);
  }
};

}  // namespace

std::unique_ptr<Vault> make_platform_vault() { return std::make_unique<SecretServiceVault>(); }

}  // namespace tavo
