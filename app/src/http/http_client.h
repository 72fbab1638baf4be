// HTTPS clients on libcurl: for the company's server, its cloud copy and the update server.
//
// Every function here blocks until its transfer ends (at most its time-out) and shares nothing with
// other calls: coroutines hop onto the blocking pool to call them, and any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/core/policy.h"

namespace tavo {

inline constexpr std::uint16_t SERVER_PORT = 443;
inline constexpr std::string_view INVALID_SERVER_IP = "IP do servidor inválido na política";
inline constexpr std::string_view INVALID_SERVER_HOST = "nome do servidor inválido na política";

// Where the clients connect. The product always uses the defaults; tests point them at the stand-in
// server on loopback.
struct ApiTarget {
  // server_host is pinned to server_ip on this port.
  std::uint16_t server_port = SERVER_PORT;
  // plain_client only: "address:port" where every connection goes instead (no DNS; TLS names
  // unchanged), and one more trusted root (PEM). Empty in the product, where the cloud is reached
  // through DNS and the system's roots.
  std::string plain_connect_to_for_test{};
  std::string plain_extra_root_for_test{};
};

struct HttpResponse {
  long status = 0;
  // Header fields of the final response (after redirects), names as sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // The value of the first field with this name (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A failed transfer, with what the error classification needs.
struct HttpError {
  int code = 0;             // the transfer library's error number
  int os_error = 0;         // errno of the failing system call, 0 when none
  bool timed_out = false;   // the time-out ended the transfer
  bool connecting = false;  // failed before the connection (TCP and TLS) was established
  std::string display{};    // one line: what went wrong
  std::string detail{};     // display plus every underlying cause
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};                  // the POST body
  // Keep the body in HttpResponse::body, at most this many bytes (a longer body fails the transfer).
  bool keep_body = true;
  std::size_t max_body = 1 << 20;
  // Called for every received chunk of the body when set (keep_body is then ignored); returning
  // false aborts the transfer. total is the announced length when the server sent one.
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_chunk{};
  // With on_chunk: the body of a response whose status is not 2xx is dropped instead of handed
  // over (the caller looks at HttpResponse::status afterwards).
  bool chunks_of_success_only = false;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One transfer; redirects are followed (at most 10). One thread at a time per client.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

  // Built only by server_client and plain_client.
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Client for the internal server: server_host (in lower case) pinned to server_ip without DNS, TLS
// names checked against server_host, the system's roots plus the internal CA, no proxy at all, the
// connection and total time-outs both equal to `timeout`. Fails without any network access with
// INVALID_SERVER_IP when server_ip is not exactly an IPv4 or IPv6 literal, and with
// INVALID_SERVER_HOST when server_host is not a plain DNS name (it could not be pinned).
[[nodiscard]] std::expected<HttpClient, std::string> server_client(const Policy& policy,
                                                                   std::chrono::milliseconds timeout,
                                                                   const ApiTarget& target = {});

// Client for the cloud copy: the system's roots only, the system's proxy settings honoured.
[[nodiscard]] std::expected<HttpClient, std::string> plain_client(std::chrono::milliseconds timeout,
                                                                  const ApiTarget& target = {});

// Client for the update server: the system's roots and proxy settings like plain_client, but https
// only, redirects included. No total time-out, so a large download may take its time: connecting
// is bounded by `connect_timeout`, and a transfer that moves less than 1 byte/s for `stall` fails.
[[nodiscard]] std::expected<HttpClient, std::string> update_client(std::chrono::milliseconds connect_timeout,
                                                                   std::chrono::seconds stall,
                                                                   const ApiTarget& target = {});

// "https://" + server_host exactly as configured.
[[nodiscard]] std::string server_base(const Policy& policy);
// cloud_url with every trailing "/" removed.
[[nodiscard]] std::string cloud_base(const Policy& policy);

}  // namespace tavo
