// The HTTPS clients' Windows side: Schannel is the TLS layer. Without an extra root Schannel verifies
// against the system's roots by itself. With one, libcurl verifies the chain itself, with a chain
// engine whose only roots are the certificates it is given: the machine's Root store (the roots
// administrators and group policy trust, and the internal CA the helper installs) plus the extra
// root, so the check is the system's verifier with one more trusted root.
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "app/src/http/http_platform.h"
#include "common/text.h"
#include "common/win_text.h"

namespace tavo {

struct TlsTrustState {};

void TlsTrustStateDeleter::operator()(TlsTrustState* state) const { delete state; }

namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

// One certificate as PEM ("-----BEGIN CERTIFICATE-----" lines), as libcurl reads a CA blob.
std::expected<std::string, std::string> der_to_pem(const BYTE* der, DWORD size) {
  DWORD length = 0;
  if (!CryptBinaryToStringA(der, size, CRYPT_STRING_BASE64HEADER, nullptr, &length))
    return std::unexpected("não foi possível codificar um certificado: " + last_error_text());
  std::string pem(length, '\0');
  if (!CryptBinaryToStringA(der, size, CRYPT_STRING_BASE64HEADER, pem.data(), &length))
    return std::unexpected("não foi possível codificar um certificado: " + last_error_text());
  pem.resize(length);
  return pem;
}

// A root that the store restricts to other uses (its enhanced key usage property, as Windows keeps
// it beside the certificate) does not vouch for servers; the PEM copy would lose that restriction.
bool trusted_for_servers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);  // no restriction
  }
  std::string buffer(size, '\0');
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

// Every certificate of the local machine's Root store (its registry, group policy and enterprise
// parts) that may vouch for servers, as PEM.
std::expected<std::string, std::string> machine_roots_pem() {
  StorePtr store(CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT"));
  if (!store)
    return std::unexpected("não foi possível abrir as raízes confiáveis da máquina: " + last_error_text());
  std::string out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
    if (!trusted_for_servers(cert)) continue;
    auto pem = der_to_pem(cert->pbCertEncoded, cert->cbCertEncoded);
    if (!pem) {
      CertFreeCertificateContext(cert);
      return std::unexpected(pem.error());
    }
    out += *pem;
  }
  return out;
}

// The one certificate of `pem`, checked and written again in the form libcurl reads.
std::expected<std::string, std::string> normalized_pem(std::string_view pem) {
  const std::string_view invalid = "certificado da CA interna inválido";
  DWORD size = 0;
  if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                           CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
    return std::unexpected(std::string(invalid));
  std::basic_string<BYTE> der(size, 0);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr))
    return std::unexpected(std::string(invalid));
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (cert == nullptr) return std::unexpected(std::string(invalid));
  CertFreeCertificateContext(cert);
  return der_to_pem(der.data(), size);
}

}  // namespace

std::expected<TlsTrust, std::string> apply_platform_tls(CURL* handle,
                                                        std::optional<std::string_view> extra_root_pem) {
  // Revocation is checked, but a certificate whose state cannot be learned (no list named, or its
  // server out of reach) is not refused for that: the internal CA publishes no lists, and a client
  // reaching the company only through the tunnel cannot fetch the cloud's. OpenSSL on Linux does
  // not check revocation at all.
  CURLcode rc =
      curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  // Without an extra root Schannel verifies against the system's roots by itself.
  if (!extra_root_pem) return TlsTrust(new TlsTrustState);
  auto extra = normalized_pem(*extra_root_pem);
  if (!extra) return std::unexpected(extra.error());
  auto roots = machine_roots_pem();
  if (!roots) return std::unexpected(roots.error());
  std::string blob = *roots + *extra;
  curl_blob ca{.data = blob.data(), .len = blob.size(), .flags = CURL_BLOB_COPY};
  rc = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &ca);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return TlsTrust(new TlsTrustState);
}

std::string verify_result_text(long /*result*/) {
  // Schannel's verdict is in the error text libcurl writes (CertGetCertificateChain's trust error).
  return {};
}

std::string os_error_text(long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string out = n ? narrow(std::wstring(buffer, n)) : "erro " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  return std::string(text::trim(out));
}

}  // namespace tavo
