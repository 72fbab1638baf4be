// The machine's root store on Windows through crypt32: the local machine's registry Root store, which
// Windows' own verifier reads (with the physical stores of group policy and the enterprise beside
// it). The certificate goes in from the embedded text, never from a file; it is found by SHA-1.
#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <optional>

#include "common/win_text.h"
#include "helper/src/ca.h"

namespace tavo::helper {
namespace {

class Store {
 public:
  // The local machine's own Root store (the registry one: deleting through the logical system
  // store may report success and leave the certificate, Wine's does).
  explicit Store(bool write)
      : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                             CERT_SYSTEM_STORE_LOCAL_MACHINE |
                                 (write ? 0 : CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG),
                             L"Root")),
        error_(store_ ? std::string() : last_error_text()) {}
  ~Store() {
    if (store_) CertCloseStore(store_, 0);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  [[nodiscard]] HCERTSTORE get() const { return store_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  HCERTSTORE store_;
  std::string error_;
};

// The 20 bytes of a thumbprint written as 40 hexadecimal digits; none when it is not so written.
std::optional<std::array<BYTE, 20>> thumbprint_bytes(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  std::array<BYTE, 20> bytes{};
  for (std::size_t i = 0; i < 40; ++i) {
    const char c = hex[i];
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    bytes[i / 2] = static_cast<BYTE>((bytes[i / 2] << 4) | v);
  }
  return bytes;
}

// The certificate with this thumbprint in `store`, or none (free it with CertFreeCertificateContext).
PCCERT_CONTEXT find(HCERTSTORE store, std::string_view thumbprint) {
  auto bytes = thumbprint_bytes(thumbprint);
  if (!store || !bytes) return nullptr;
  CRYPT_HASH_BLOB blob{static_cast<DWORD>(bytes->size()), bytes->data()};
  return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

}  // namespace

CommandOutcome root_store_add(const HelperContext&, std::string_view pem) {
  const auto certificates = pem_certificates(pem);
  if (!certificates) return {false, certificates.error()};
  const Store store(true);
  if (!store.get()) return {false, "repositório Root da máquina: " + store.error()};
  const std::string& der = certificates->front();
  // Replacing an older entry: an install run twice succeeds both times.
  if (!CertAddEncodedCertificateToStore(
          store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
          static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    return {false, last_error_text()};
  return {true, ""};
}

bool root_store_contains(const HelperContext&, std::string_view thumbprint) {
  const Store store(false);
  PCCERT_CONTEXT found = find(store.get(), thumbprint);
  if (found) CertFreeCertificateContext(found);
  return found != nullptr;
}

void root_store_remove(const HelperContext&, std::string_view thumbprint) {
  const Store store(true);
  // Every copy: CertDeleteCertificateFromStore frees the context it is given.
  for (int i = 0; i < 16; ++i) {
    PCCERT_CONTEXT found = find(store.get(), thumbprint);
    if (!found || !CertDeleteCertificateFromStore(found)) break;
  }
}

}  // namespace tavo::helper
