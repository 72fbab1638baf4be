// The vault on Linux: items of the Secret Service (gnome-keyring, KWallet) through libsecret.
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/src/device/vault.h"

namespace tavo {
namespace {

// Items carry the Windows credential's names as attributes, so `secret-tool lookup target
// device_token.VarnelTavo` finds one. The schema name is part of the stored format: keep it.
const SecretSchema* credential_schema() {
  // The function-local static is built once and lives until the program exits, so the pointer
  // given to libsecret stays valid for every call. With SECRET_SCHEMA_NONE the schema name takes
  // part in matching, so items stored under another name would no longer be found. The null name
  // ends the attribute list.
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
// unique_ptr skips its deleter for a null pointer, so g_error_free runs only when a call really
// set an error.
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
  // Both destroy functions are g_free, so each key and value put in must be a GLib heap copy. A
  // literal or a borrowed pointer would be freed wrongly.
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  auto put = [&](const char* key, std::string_view value) {
    // A string_view need not end in a zero byte; g_strndup copies by length and adds the
    // terminator.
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
  // A refused bus call (G_DBUS_ERROR) or a locked collection gets the "Couldn't access" prefix,
  // while another SECRET_ERROR code gets "failure". A null error gives "Platform secure storage
  // failure: erro desconhecido".
  const bool unreachable =
      error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && (error->code == SECRET_ERROR_IS_LOCKED ||
                                                              error->code == SECRET_ERROR_NO_SUCH_OBJECT)));
  return (unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") +
         detail;
}

// A cancellable that a timer thread cancels once `limit` has passed, unless the call ended first.
class CallLimit {
 public:
  // The thread starts in the constructor's body, when the mutex, the condition variable and the
  // flag it uses already exist.
  explicit CallLimit(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and a call that ended before the wait began.
      // wait_for returns false only when the limit has passed with done_ still unset, and only
      // then is the call cancelled.
      if (!ended_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // The timer thread holds `this`, so the object must stay at one address.
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;
  ~CallLimit() {
    {
      // Setting the flag under the mutex keeps the timer from missing the wake-up between its
      // check and its sleep.
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    // Joining comes before the unref, since the timer may still be cancelling through the pointer.
    // Destroying a thread that is still joinable would end the process.
    timer_.join();
    g_object_unref(cancellable_);
  }
  [[nodiscard]] GCancellable* cancellable() const { return cancellable_; }
  [[nodiscard]] bool ran_out() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread timer_;
};

// Calls share nothing but the limit: each builds its own attributes and its own timer thread,
// which is joined before the call returns.
class SecretServiceVault final : public Vault {
 public:
  explicit SecretServiceVault(std::chrono::milliseconds call_limit) : call_limit_(call_limit) {}

  std::optional<std::string> get(std::string_view entry) override {
    auto attributes = attributes_for(entry);
    GError* raw_error = nullptr;
    const CallLimit limit(call_limit_);
    std::unique_ptr<SecretValue, ValueFree> value(secret_password_lookupv_binary_sync(
        credential_schema(), attributes.get(), limit.cancellable(), &raw_error));
    // Takes over the error so that it is freed on every path. Its text is dropped here: a missing
    // entry, a service failure and a timeout all come back as none.
    Error error(raw_error);
    if (!value) return std::nullopt;
    gsize length = 0;
    // The buffer belongs to `value`, so the bytes are copied out before it is released. The
    // explicit length keeps zero bytes inside the secret.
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
    const CallLimit limit(call_limit_);
    // libsecret updates an item whose attributes match instead of adding a second one, so the
    // attributes must stay the same between writes of one entry.
    const gboolean stored =
        secret_password_storev_binary_sync(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), secret.get(), limit.cancellable(), &raw_error);
    Error error(raw_error);
    // Success is tested before the timer: a write that finished just as the limit passed still
    // counts as stored.
    if (stored) return {};
    // A cancelled call also reports a G_IO_ERROR, so this test must precede store_error_text for
    // the message to name the limit.
    if (limit.ran_out())
      return std::unexpected("Couldn't access platform secure storage: o chaveiro não respondeu em " +
                             std::to_string(call_limit_.count()) + " ms");
    return std::unexpected(store_error_text(error.get()));
  }

  void remove(std::string_view entry) override {
    auto attributes = attributes_for(entry);
    GError* raw_error = nullptr;
    const CallLimit limit(call_limit_);
    secret_password_clearv_sync(credential_schema(), attributes.get(), limit.cancellable(), &raw_error);
    Error error(raw_error);
  }

 private:
  std::chrono::milliseconds call_limit_;
};

}  // namespace

// The limit holds for each call separately: with the default, four calls in a row against a
// stalled service can take about 4 × 5000 ms = 20 s.
std::unique_ptr<Vault> make_platform_vault(std::chrono::milliseconds call_limit) {
  return std::make_unique<SecretServiceVault>(call_limit);
}

}  // namespace tavo
