// Certificate chain verification against one trusted root, with OpenSSL.
#include "app/src/page/webview_trust.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace tavo {
namespace {

// Decides whether a DER chain leads to the one root given as PEM. The aliases give each OpenSSL
// object a single owner, so an early return frees what was built so far. from_der turns raw bytes
// into such owners; chain_trusted_by_ca puts the root in a fresh store, parses the chain, sets
// purpose and host, then verifies.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using CtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

X509Ptr from_der(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

bool chain_trusted_by_ca(const std::vector<std::string>& der_chain, std::string_view host,
                         std::string_view ca_pem) {
  if (der_chain.empty() || host.empty() || ca_pem.empty()) return false;
  BioPtr bio(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
  if (!bio) return false;
  X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!ca) return false;
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), ca.get()) != 1) return false;

  X509Ptr leaf = from_der(der_chain.front());
  if (!leaf) return false;
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < der_chain.size(); ++i) {
    X509Ptr c = from_der(der_chain[i]);
    // The stack owns the certificate only once the push succeeds; until release, c still frees it.
    if (!c || !sk_X509_push(intermediates.get(), c.get())) return false;
    (void)c.release();
  }
  CtxPtr ctx(X509_STORE_CTX_new());
  // The context borrows the store, leaf and stack, so it is declared after them and destroyed
  // first.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string h(host);
  if (h.front() == '[' || h.find_first_not_of("0123456789.") == std::string::npos) {
    const std::string ip = h.front() == '[' ? h.substr(1, h.size() - 2) : h;
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) return false;
  } else if (X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) != 1) {
    return false;
  }
  // Errors can come back negative, hence the comparison with 1.
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace tavo
