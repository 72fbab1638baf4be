// The HTTPS clients' Linux side: OpenSSL verifies against the system's CA bundle, or the bundle and
// the extra root. Parsing the bundle costs tens of milliseconds of CPU, which a client made for each
// health check would pay every time; so the process keeps one parsed store per set of roots, shared
// by every TLS context that verifies with that set, and reads the bundle again only when it changes.
// A store is never changed once shared: the store with the extra root is a store of its own, and a
// client without that root never sees it.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "app/src/http/http_platform.h"

namespace tavo {

struct TlsTrustState {
  X509_STORE* store = nullptr;  // one reference of its own
  ~TlsTrustState() { X509_STORE_free(store); }
};

void TlsTrustStateDeleter::operator()(TlsTrustState* state) const { delete state; }

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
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

// The certificates of an OpenSSL hashed directory ("<8 hex digits>.<n>" names), read now: a
// directory lookup would read them one by one while connections verify, and the store is shared by
// every connection of the process, whose threads would then write to it while others read it.
bool load_hashed_dir(X509_STORE* store, const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.find('.');
    const bool hashed = dot == 8 && dot + 1 < name.size() &&
                        name.find_first_not_of("0123456789abcdef") == dot &&
                        name.find_first_not_of("0123456789", dot + 1) == std::string::npos;
    // One unreadable or foreign file does not take the others with it, as with a directory lookup.
    if (hashed) (void)X509_STORE_load_file(store, entry.path().c_str());
  }
  return true;
}

// The system's roots (and `extra`), with the verification flags libcurl sets on its own stores.
// Everything is in the store before it is shared: nothing is looked up later.
std::expected<StorePtr, std::string> load_store(const Locations& where, X509* extra) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected("sem memória para as raízes confiáveis");
  const bool loaded = (where.file.empty() || X509_STORE_load_file(store.get(), where.file.c_str()) == 1) &&
                      (where.dir.empty() || load_hashed_dir(store.get(), where.dir));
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
  // A certificate works out what its extensions say the first time a verification asks, and keeps
  // it in itself; asked here, before any connection shares the roots, no verification writes to them.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr)
      (void)X509_check_purpose(cert, -1, 0);
  }
  ERR_clear_error();
  return store;
}

class TrustStores {
 public:
  // A new reference to the store for this set of roots: the system's alone, or with `extra_pem`.
  std::expected<StorePtr, std::string> get(std::optional<std::string_view> extra_pem) {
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
    StorePtr* slot = &system_;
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
      if (!store) {
        if (extra_pem) with_extra_.erase(std::string(*extra_pem));
        return std::unexpected(store.error());
      }
      *slot = std::move(*store);
    }
    X509_STORE_up_ref(slot->get());
    return StorePtr(slot->get());
  }

 private:
  static constexpr std::size_t MAX_EXTRA_SETS = 8;
  std::mutex mutex_;
  std::optional<FileId> bundle_;
  StorePtr system_;
  std::map<std::string, StorePtr, std::less<>> with_extra_;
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

std::expected<TlsTrust, std::string> apply_platform_tls(CURL* handle,
                                                        std::optional<std::string_view> extra_root_pem) {
  auto store = trust_stores().get(extra_root_pem);
  if (!store) return std::unexpected(store.error());
  TlsTrust trust(new TlsTrustState{.store = store->release()});
  // libcurl reads no bundle of its own: the context's store is replaced by the shared one.
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_store);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust->store));
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return trust;
}

std::string verify_result_text(long result) {
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

std::string os_error_text(long code) { return std::system_category().message(static_cast<int>(code)); }

}  // namespace tavo
