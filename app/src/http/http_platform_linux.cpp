// The HTTPS clients' Linux side: OpenSSL verifies against the system's CA bundle, and the extra root
// joins the certificate store of every TLS context the client makes.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <system_error>

#include "app/src/http/http_platform.h"

namespace tavo {

struct ExtraRootState {
  X509* cert = nullptr;
  ~ExtraRootState() { X509_free(cert); }
};

void ExtraRootStateDeleter::operator()(ExtraRootState* state) const { delete state; }

namespace {

// Adds the extra root to the store that already holds the system's roots.
CURLcode add_extra_root(CURL* /*handle*/, void* ssl_ctx, void* cert) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  X509_STORE_add_cert(store, static_cast<X509*>(cert));  // already present is fine
  return CURLE_OK;
}

}  // namespace

CURLcode apply_platform_tls(CURL* /*handle*/) { return CURLE_OK; }

std::expected<ExtraRoot, std::string> trust_extra_root(CURL* handle, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return std::unexpected("sem memória para o certificado");
  ExtraRoot root(new ExtraRootState);
  root->cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (root->cert == nullptr) return std::unexpected("certificado da CA interna inválido");
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // A cached store could be shared with clients that must not trust the extra root.
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_root);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(root->cert));
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return root;
}

std::string verify_result_text(long result) {
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

std::string os_error_text(long code) { return std::system_category().message(static_cast<int>(code)); }

}  // namespace tavo
