// Issuing the stand-in server's certificates with OpenSSL.
#include "tools/devserver/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace tavo::devserver {
namespace {

// Makes certificates in memory with OpenSSL: a self-signed CA, or server certificates signed by a
// CA that was either made here or loaded from PEM files. Both kinds take the same path: new_key,
// then new_cert for the common fields, then the issuer name, the extensions and last the
// signature, which covers all the rest. Failures come back as the text of std::unexpected, and
// what was built so far is released by its owning pointers. For OpenSSL failures openssl_error
// adds the oldest entry of the thread's error queue and removes it, or returns the bare label if
// the queue is empty.
std::string openssl_error(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  return what + (code != 0 ? std::string(": ") + buf : std::string());
}

// Yields a null KeyPtr when generation fails; both callers test for it before use.
KeyPtr new_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The certificate must
// already hold its public key, because the "hash" key identifier is computed from it.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// Everything but the extensions and the signature.
std::expected<CertPtr, std::string> new_cert(EVP_PKEY* key, const std::string& common_name,
                                             std::chrono::seconds not_before,
                                             std::chrono::seconds not_after) {
  CertPtr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  // A random serial needs no stored counter to keep certificates of one issuer apart.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return std::unexpected(openssl_error("RAND_bytes"));
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  const bool serial_ok =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  // BN_free accepts null, so this one call also covers a failed BN_bin2bn.
  BN_free(bn);
  if (!serial_ok) return std::unexpected(openssl_error("serial"));
  X509_set_version(cert.get(), X509_VERSION_3);
  // Both limits are offsets in seconds from now, not absolute times: -3600 means valid since an
  // hour ago. long has 32 bits on Windows, which caps an offset at about 68 years.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert.get(), key);
  // This name belongs to the certificate, so the entries added below change it in place and
  // nothing is freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Varnel (dev)"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

// A file that cannot be opened and one that does not parse both leave the pointer null, and so
// give the same message.
std::expected<KeyPair, std::string> load_ca(const std::string& cert_path, const std::string& key_path) {
  KeyPair ca;
  if (FILE* f = std::fopen(cert_path.c_str(), "rb")) {
    ca.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!ca.cert) return std::unexpected("não foi possível ler o certificado da CA: " + cert_path);
  if (FILE* f = std::fopen(key_path.c_str(), "rb")) {
    ca.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!ca.key) return std::unexpected("não foi possível ler a chave da CA: " + key_path);
  return ca;
}

std::expected<KeyPair, std::string> make_ca(const std::string& common_name) {
  KeyPair ca{.cert = nullptr, .key = new_key()};
  if (!ca.key) return std::unexpected(openssl_error("chave da CA"));
  // Starting an hour back lets a peer whose clock runs slightly behind accept the new CA.
  auto cert = new_cert(ca.key.get(), common_name, std::chrono::hours(-1), std::chrono::days(3650));
  if (!cert) return std::unexpected(cert.error());
  ca.cert = std::move(*cert);
  // Issuer equal to subject makes it self-issued; new_cert has to have filled the subject by now.
  X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
  if (!add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash")) {
    return std::unexpected(openssl_error("extensões da CA"));
  }
  // X509_sign returns the signature's size, so 0 is the failure. A field changed after this would
  // no longer match the signature.
  if (X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("assinatura"));
  return ca;
}

// A negative not_after gives a certificate that has already expired, and a positive not_before one
// that is not valid yet. The first name also becomes the common name.
std::expected<KeyPair, std::string> issue_server_cert(const KeyPair& ca,
                                                      const std::vector<std::string>& names,
                                                      std::chrono::seconds not_before,
                                                      std::chrono::seconds not_after) {
  if (names.empty()) return std::unexpected("certificado sem nome");
  KeyPair leaf{.cert = nullptr, .key = new_key()};
  if (!leaf.key) return std::unexpected(openssl_error("chave do servidor"));
  auto cert = new_cert(leaf.key.get(), names.front(), not_before, not_after);
  if (!cert) return std::unexpected(cert.error());
  leaf.cert = std::move(*cert);
  X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(ca.cert.get()));
  std::string san;
  // The names "a.test" and "b.test" give "DNS:a.test,DNS:b.test". The comma separates entries, so
  // a name must not contain one.
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  if (!add_extension(leaf.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(leaf.cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_extension(leaf.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(leaf.cert.get(), ca.cert.get(), NID_subject_alt_name, san)) {
    return std::unexpected(openssl_error("extensões do certificado"));
  }
  // Signed with the CA's key, not the leaf's; together with the issuer name copied above, this
  // ties the certificate to the CA.
  if (X509_sign(leaf.cert.get(), ca.key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("assinatura"));
  }
  return leaf;
}

}  // namespace tavo::devserver
