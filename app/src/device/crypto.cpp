// The building blocks on OpenSSL's libcrypto.
#include "app/src/device/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tavo {
namespace {

// Wraps libcrypto so that callers handle byte arrays and error texts instead of OpenSSL objects.
// random_bytes and the X25519 functions report failures through openssl_error, which appends the
// oldest queued OpenSSL error and then empties the queue, so a later failure cannot report a stale
// cause. Keys and contexts sit in owning pointers, which free them on every return path.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  // RAND_priv_bytes draws from a generator seeded by the OS and kept apart from public randomness.
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // A failed call may have filled part of the buffer; wiping leaves no half-drawn key behind.
    wipe_bytes(out);
    return std::unexpected(openssl_error("gerador aleatório do sistema indisponível"));
  }
  return {};
}

std::expected<Key32, std::string> x25519(const Key32& scalar, const Key32& u) {
  // OpenSSL clamps the private scalar while deriving; the caller's bytes stay as they are.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!own || !peer) return std::unexpected(openssl_error("X25519 indisponível"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 out{};
  // Goes in as the buffer's size and comes back as the number of bytes written, so anything but 32
  // counts as a failure.
  std::size_t length = out.size();
  // The 0 passed with the peer skips its separate validation; the derivation itself still fails
  // for a point whose result would be all zeros.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size())
    return std::unexpected(openssl_error("falha no X25519"));
  return out;
}

std::expected<Key32, std::string> x25519_public_key(const Key32& scalar) {
  // Building the private key object also yields its public half, so no derivation context is
  // needed.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Key32 out{};
  std::size_t length = out.size();
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), out.data(), &length) != 1 || length != out.size())
    return std::unexpected(openssl_error("falha no X25519"));
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  // An empty span may hold a null pointer, so it is not passed on.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tavo
