// TLS certificates of the stand-in server, issued in memory at start-up.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tavo::devserver {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyPair {
  CertPtr cert;
  KeyPtr key;
};

// Reads a CA certificate and its private key from PEM files.
[[nodiscard]] std::expected<KeyPair, std::string> load_ca(const std::string& cert_path,
                                                          const std::string& key_path);

// A throw-away self-signed CA that nobody trusts.
[[nodiscard]] std::expected<KeyPair, std::string> make_ca(const std::string& common_name);

// A server certificate for `names` (DNS names, the first one also the subject), signed by `ca`,
// valid from now + not_before to now + not_after (both may be negative: an expired certificate).
[[nodiscard]] std::expected<KeyPair, std::string> issue_server_cert(const KeyPair& ca,
                                                                    const std::vector<std::string>& names,
                                                                    std::chrono::seconds not_before,
                                                                    std::chrono::seconds not_after);

}  // namespace tavo::devserver
