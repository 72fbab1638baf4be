// libcurl clients for the company's server, the cloud copy and the update server.
#include "app/src/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include <asio/ip/address.hpp>

#include "app/src/core/state.h"
#include "app/src/http/http_platform.h"
#include "common/text.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

// libcurl's global set-up is not thread-safe; every client goes through here first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Only a plain DNS name can be pinned: anything else (a port, a path, user info) would let the
// address name another host, which would then be looked up and reached unpinned.
bool is_plain_host_name(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// An IPv4 or IPv6 literal exactly as Linux's inet_pton reads one. Windows' parser (under asio)
// also takes "10.0.0", octal parts ("010.0.0.5" is 8.0.0.5) and brackets, so the text is checked
// here: an IPv4 literal is its own canonical form (four decimal parts, no leading zeros); an IPv6
// one has only hex digits and colons, with an IPv4 tail of that form. No scope either
// (fe80::1%eth0 names an interface of this machine, not the server).
std::optional<asio::ip::address> exact_ip_literal(const std::string& text) {
  std::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (ip.is_v4()) {
    if (ip.to_string() != text) return std::nullopt;
    return ip;
  }
  const bool plain = std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
  if (!plain) return std::nullopt;
  if (text.find('.') != std::string::npos) {
    const std::string tail = text.substr(text.rfind(':') + 1);
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(tail, ec);
    if (ec || v4.to_string() != tail) return std::nullopt;
  }
  return ip;
}

std::string user_agent() { return "VarnelTavo/" + std::string(CLIENT_VERSION); }

// "address:port" as libcurl's connect-to target wants it (IPv6 in brackets).
std::string connect_target(const asio::ip::address& ip, std::uint16_t port) {
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(port);
}

bool is_os_timeout(long os_error) {
  // The same condition as Windows sockets report it (WSAETIMEDOUT, a macro there).
  constexpr long WINDOWS_SOCKET_TIMED_OUT = 10060;
  return os_error == static_cast<long>(std::errc::timed_out) || os_error == WINDOWS_SOCKET_TIMED_OUT;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool body_too_large = false;
  bool aborted_by_caller = false;
  // Of the response whose body is arriving, read at its first piece rather than at every one (a
  // redirect's body comes before the final response's, whose status line starts over).
  bool body_started = false;
  bool deliver = true;
  std::optional<std::uint64_t> total{};
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (redirect or interim): keep only the last
    t->body_started = false;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                     std::string(trim_line(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  const HttpRequest& req = *t->request;
  if (req.on_chunk) {
    if (!t->body_started) {
      t->body_started = true;
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      t->deliver = !req.chunks_of_success_only || (status >= 200 && status <= 299);
      curl_off_t length = -1;
      curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      t->total =
          length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
    }
    if (!t->deliver) return chunk.size();
    if (!req.on_chunk(chunk, t->total)) {
      t->aborted_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
  }
  if (!req.keep_body) return chunk.size();
  if (t->response.body.size() + chunk.size() > req.max_body) {
    t->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(chunk);
  return chunk.size();
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (text::ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  TlsTrust trust;  // goes after the handle, which points at its roots
  CurlPtr handle;
  SlistPtr connect_to;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

namespace {

struct ClientSettings {
  std::chrono::milliseconds timeout;
  std::optional<std::string> connect_to{};  // libcurl CONNECT_TO entry
  std::optional<std::string> extra_root_pem{};
  bool no_proxy = false;
  const char* protocols = "https";
  // 0: the time-out bounds the whole transfer; else it bounds connecting only, and a transfer
  // slower than 1 byte/s for this many seconds fails.
  long stall_seconds = 0;
};

std::expected<HttpClient, std::string> build_client(const ClientSettings& s) {
  init_curl_once();
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) return std::unexpected("não foi possível criar o cliente HTTP");
  CURL* h = impl->handle.get();

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  const long timeout_ms = static_cast<long>(s.timeout.count());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, impl->error_buffer.data());
  set(CURLOPT_USERAGENT, user_agent().c_str());
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (s.stall_seconds == 0) {
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
  } else {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, s.stall_seconds);
  }
  set(CURLOPT_PROTOCOLS_STR, s.protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, s.protocols);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.no_proxy) {
    // An empty proxy turns off the proxy variables of the environment as well.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (s.connect_to) {
    impl->connect_to.reset(curl_slist_append(nullptr, s.connect_to->c_str()));
    if (!impl->connect_to) return std::unexpected("sem memória para o cliente HTTP");
    set(CURLOPT_CONNECT_TO, impl->connect_to.get());
  }
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  auto trust = apply_platform_tls(h, s.extra_root_pem);
  if (!trust) return std::unexpected(trust.error());
  impl->trust = std::move(*trust);
  return HttpClient(std::move(impl));
}

HttpError describe_failure(CURL* h, CURLcode code, std::string_view error_buffer) {
  HttpError e;
  e.code = static_cast<int>(code);
  long os_error = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
  e.os_error = static_cast<int>(os_error);
  e.timed_out = code == CURLE_OPERATION_TIMEDOUT || is_os_timeout(os_error);

  curl_off_t connected_us = 0;
  curl_off_t tls_us = 0;
  char* scheme = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_us);
  curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
  const bool tls = scheme != nullptr && text::ascii_lower(scheme) == "https";
  e.connecting = tls ? tls_us == 0 : connected_us == 0;

  const std::string summary = curl_easy_strerror(code);
  e.display = error_buffer.empty() ? summary : std::string(error_buffer);
  e.detail = summary;
  if (!error_buffer.empty()) e.detail += ": " + std::string(error_buffer);
  long verify = 0;
  if (curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK) {
    if (const std::string problem = verify_result_text(verify); !problem.empty())
      e.detail += " (certificate: " + problem + ")";
  }
  if (os_error != 0)
    e.detail += " (os error " + std::to_string(os_error) + ": " + os_error_text(os_error) + ")";
  return e;
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  CURL* h = impl_->handle.get();
  impl_->error_buffer[0] = '\0';
  Transfer transfer{.handle = h, .request = &request, .response = {}};

  SlistPtr headers;
  for (const auto& line : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr)
      return std::unexpected(HttpError{.display = "sem memória", .detail = "sem memória"});
    (void)headers.release();
    headers.reset(grown);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  if (code != CURLE_OK) {
    HttpError e = describe_failure(h, code, impl_->error_buffer.data());
    if (transfer.body_too_large) {
      e.display = "resposta grande demais (mais de " + std::to_string(request.max_body) + " bytes)";
      e.detail = e.display;
    } else if (transfer.aborted_by_caller) {
      e.display = "transferência interrompida";
      e.detail = e.display;
    }
    return std::unexpected(std::move(e));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

std::expected<HttpClient, std::string> server_client(const Policy& policy, std::chrono::milliseconds timeout,
                                                     const ApiTarget& target) {
  const auto parsed = exact_ip_literal(policy.server_ip);
  if (!parsed) return std::unexpected(std::string(INVALID_SERVER_IP));
  const asio::ip::address& ip = *parsed;
  if (!is_plain_host_name(policy.server_host)) return std::unexpected(std::string(INVALID_SERVER_HOST));
  // Every connection to server_host, whatever port the address names, goes to server_ip.
  return build_client({
      .timeout = timeout,
      .connect_to = text::ascii_lower(policy.server_host) + "::" + connect_target(ip, target.server_port),
      .extra_root_pem = std::string(build::INTERNAL_CA_PEM),
      .no_proxy = true,
      .protocols = "https",
  });
}

std::expected<HttpClient, std::string> plain_client(std::chrono::milliseconds timeout,
                                                    const ApiTarget& target) {
  ClientSettings s{.timeout = timeout, .protocols = "http,https"};
  if (!target.plain_connect_to_for_test.empty()) s.connect_to = "::" + target.plain_connect_to_for_test;
  if (!target.plain_extra_root_for_test.empty()) s.extra_root_pem = target.plain_extra_root_for_test;
  return build_client(s);
}

std::expected<HttpClient, std::string> update_client(std::chrono::milliseconds connect_timeout,
                                                     std::chrono::seconds stall, const ApiTarget& target) {
  ClientSettings s{
      .timeout = connect_timeout, .protocols = "https", .stall_seconds = static_cast<long>(stall.count())};
  if (!target.plain_connect_to_for_test.empty()) s.connect_to = "::" + target.plain_connect_to_for_test;
  if (!target.plain_extra_root_for_test.empty()) s.extra_root_pem = target.plain_extra_root_for_test;
  return build_client(s);
}

std::string server_base(const Policy& policy) { return "https://" + policy.server_host; }

std::string cloud_base(const Policy& policy) {
  std::string_view url = policy.cloud_url;
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace tavo
