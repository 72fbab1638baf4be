// The HTTPS clients' Linux side: OpenSSL verifies against the system's CA bundle, or the bundle and
// the extra root. Parsing the bundle costs tens of milliseconds of CPU, which a client made for each
// health check would pay every time; so the process keeps one parsed store per set of roots, shared
// by every TLS context that verifies with that set, and reads the bundle again only when it changes.
// A store is never changed once shared: the store with the extra root is a store of its own, and a
// client without that root never sees it. Each set also keeps the TLS sessions its clients made, so
// the next health check resumes one instead of checking the server's chain again; a session is
// only resumed by clients that trust the same roots (and, as libcurl keys them, for the same host,
// port and pinned address), and the sessions go with the store when the bundle changes.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/src/http/http_platform.h"

namespace tavo {

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// One set of trusted roots and the sessions made with it.
struct TrustSet {
  StorePtr store;
  CURLSH* sessions = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  TrustSet() = default;
  TrustSet(const TrustSet&) = delete;
  TrustSet& operator=(const TrustSet&) = delete;
  ~TrustSet() { curl_share_cleanup(sessions); }
};

void lock_set(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* set) {
  static_cast<TrustSet*>(set)->locks.at(static_cast<std::size_t>(data)).lock();
}
void unlock_set(CURL* /*handle*/, curl_lock_data data, void* set) {
  static_cast<TrustSet*>(set)->locks.at(static_cast<std::size_t>(data)).unlock();
}

std::expected<std::shared_ptr<TrustSet>, std::string> make_set(StorePtr store) {
  auto set = std::make_shared<TrustSet>();
  set->store = std::move(store);
  set->sessions = curl_share_init();
  CURLSHcode rc = set->sessions ? CURLSHE_OK : CURLSHE_NOMEM;
  if (rc == CURLSHE_OK) rc = curl_share_setopt(set->sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(set->sessions, CURLSHOPT_LOCKFUNC, &lock_set);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(set->sessions, CURLSHOPT_UNLOCKFUNC, &unlock_set);
  if (rc == CURLSHE_OK)
    rc = curl_share_setopt(set->sessions, CURLSHOPT_USERDATA, static_cast<void*>(set.get()));
  if (rc != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(rc)));
  return set;
}
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

// Where libcurl itself would look: the bundle and directory it was built with.
struct Locations {
  std::string file;
  std::string dir;
};

const Locations& system_locations() {
  static const Locations locations = [] {
    Locations l;
    CURL* h = curl_easy_init();
    if (h == nullptr) return l;
    char* text = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) l.file = text;
    text = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) l.dir = text;
    curl_easy_cleanup(h);
    return l;
  }();
  return locations;
}

// The bundle as it is on disk now; a replaced or rewritten file differs in one of these.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileId& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::optional<FileId> identify(const std::string& path) {
  if (path.empty()) return FileId{};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{.device = st.st_dev,
                .inode = st.st_ino,
                .size = st.st_size,
                .modified = st.st_mtim,
                .changed = st.st_ctim};
}

std::expected<CertPtr, std::string> parse_root(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return std::unexpected("sem memória para o certificado");
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // a failure here must not show up in a later transfer's error text
  if (!cert) return std::unexpected("certificado da CA interna inválido");
  return cert;
}

// The system's roots (and `extra`), with the verification flags libcurl sets on its own stores.
std::expected<StorePtr, std::string> load_store(const Locations& where, X509* extra) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected("sem memória para as raízes confiáveis");
  const bool loaded = (where.file.empty() || X509_STORE_load_file(store.get(), where.file.c_str()) == 1) &&
                      (where.dir.empty() || X509_STORE_load_path(store.get(), where.dir.c_str()) == 1);
  ERR_clear_error();
  if (!loaded) {
    return std::unexpected("não foi possível ler as raízes confiáveis do sistema (" +
                           (where.file.empty() ? where.dir : where.file) + ")");
  }
  if (extra != nullptr && X509_STORE_add_cert(store.get(), extra) != 1) {
    ERR_clear_error();
    return std::unexpected("sem memória para as raízes confiáveis");
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

class TrustStores {
 public:
  // The set of these roots: the system's alone, or with `extra_pem`.
  std::expected<std::shared_ptr<TrustSet>, std::string> get(std::optional<std::string_view> extra_pem) {
    const Locations& where = system_locations();
    std::lock_guard lock(mutex_);
    const std::optional<FileId> id = identify(where.file);
    if (!id || id != bundle_) {
      system_.reset();
      with_extra_.clear();
      bundle_ = id;
    }
    if (!id) {
      return std::unexpected("não foi possível ler as raízes confiáveis do sistema (" + where.file + ")");
    }
    std::shared_ptr<TrustSet>* slot = &system_;
    CertPtr extra;
    if (extra_pem) {
      auto found = with_extra_.find(*extra_pem);
      if (found == with_extra_.end()) {
        auto cert = parse_root(*extra_pem);
        if (!cert) return std::unexpected(cert.error());
        extra = std::move(*cert);
        // Tests make roots of their own; a handful of sets is all a running client has.
        if (with_extra_.size() >= MAX_EXTRA_SETS) with_extra_.clear();
        found = with_extra_.emplace(std::string(*extra_pem), nullptr).first;
      }
      slot = &found->second;
    }
    if (!*slot) {
      auto store = load_store(where, extra.get());
      auto set = store ? make_set(std::move(*store)) : std::unexpected(store.error());
      if (!set) {
        if (extra_pem) with_extra_.erase(std::string(*extra_pem));
        return std::unexpected(set.error());
      }
      *slot = std::move(*set);
    }
    return *slot;
  }

 private:
  static constexpr std::size_t MAX_EXTRA_SETS = 8;
  std::mutex mutex_;
  std::optional<FileId> bundle_;
  std::shared_ptr<TrustSet> system_;
  std::map<std::string, std::shared_ptr<TrustSet>, std::less<>> with_extra_;
};

TrustStores& trust_stores() {
  static TrustStores* stores = new TrustStores;  // clients may still connect while the process ends
  return *stores;
}

// Each TLS context libcurl makes verifies with the client's store (a new reference).
CURLcode use_store(CURL* /*handle*/, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

struct TlsTrustState {
  std::shared_ptr<TrustSet> set;
};

void TlsTrustStateDeleter::operator()(TlsTrustState* state) const { delete state; }

std::expected<TlsTrust, std::string> apply_platform_tls(CURL* handle,
                                                        std::optional<std::string_view> extra_root_pem) {
  auto set = trust_stores().get(extra_root_pem);
  if (!set) return std::unexpected(set.error());
  TlsTrust trust(new TlsTrustState{.set = std::move(*set)});
  // libcurl reads no bundle of its own: the context's store is replaced by the shared one.
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_store);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust->set->store.get()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SHARE, trust->set->sessions);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return trust;
}

std::string verify_result_text(long result) {
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

std::string os_error_text(long code) { return std::system_category().message(static_cast<int>(code)); }

}  // namespace tavo
