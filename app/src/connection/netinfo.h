// Where the machine stands on the network: its addresses, the company LAN, the server and cloud probes,
// and failed server calls in words a user can act on.
//
// The probes block (at most their time-out) and share nothing: call them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/network_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "app/src/connection/adapters.h"
#include "app/src/core/policy.h"
#include "app/src/http/http_client.h"

namespace tavo {

// Class of a failed server call. `text` (Other only) is shown to the user; `raw` is the transfer
// library's own English words, for the log only.
struct ConnError {
  // Certificate: not vouched for by the internal CA, or for another name. CertificateDate: by the
  // right CA but outside its validity period, which a wrong clock also gives.
  enum Kind { NoResponse, Refused, Certificate, CertificateDate, Other };
  Kind kind = Other;
  std::string text{};
  std::string raw{};

  bool operator==(const ConnError&) const = default;
};

// The user's message for the class; Other gives "Falha de conexão: " + text, or a sentence of
// its own when only the raw words are known.
[[nodiscard]] std::string conn_error_message(const ConnError& error);

// Two texts for the user as one: a first part without final punctuation gets ". " before the second.
[[nodiscard]] std::string join_sentences(std::string_view first, std::string_view second);

// A helper message that ends in a tool's own output (English, possibly several lines) split into
// the sentence for the user and the output for the log; other messages are kept whole.
struct SplitMessage {
  std::string shown;
  std::string output;  // empty when the message carried none
};
[[nodiscard]] SplitMessage split_tool_output(std::string_view message);

// Time-out first, then certificate words, then refused/reset while connecting, else Other with the
// first 120 characters of the display text.
[[nodiscard]] ConnError classify_error(const HttpError& error);

// Preferred addresses only, without loopback, link-local and tunnel-network ones, sorted (duplicates kept).
[[nodiscard]] std::vector<Ipv4> location_addresses(std::span<const AdapterAddress> adapters,
                                                   const asio::ip::network_v4& tunnel_network);

// The machine's addresses that matter for location; empty when the platform call fails.
[[nodiscard]] std::vector<Ipv4> local_ipv4_addresses();

// Dotted quads joined by "," in list order.
[[nodiscard]] std::string network_signature(std::span<const Ipv4> addresses);

// The company LAN and the address that answers only inside it.
struct OfficeProbe {
  asio::ip::network_v4 lan{};
  asio::ip::tcp::endpoint probe{};
  std::chrono::milliseconds timeout{1500};

  // The deployment's values.
  static OfficeProbe company();
};

// True when some address lies in the LAN prefix.
[[nodiscard]] bool in_lan_prefix(std::span<const Ipv4> addresses, const asio::ip::network_v4& lan);

// Inside the LAN prefix only: a TCP connection to the probe address within the time-out (closed at
// once, nothing sent). Outside it no connection is attempted at all.
[[nodiscard]] bool probe_in_office(std::span<const Ipv4> addresses);
[[nodiscard]] bool probe_in_office(std::span<const Ipv4> addresses, const OfficeProbe& office);

// A successful direct probe: the server's clock minus ours in whole seconds, when the server sent
// a usable Date header.
struct ServerProbe {
  std::optional<std::int64_t> clock_skew{};
};

// GET server base + "/api/health": 2xx is success, other statuses Other("HTTP <code>").
[[nodiscard]] std::expected<ServerProbe, ConnError> probe_server(const Policy& policy,
                                                                 std::chrono::milliseconds timeout,
                                                                 const ApiTarget& target = {});
// GET cloud base + "/api/health" through plain_client.
[[nodiscard]] std::expected<void, ConnError> probe_cloud(const Policy& policy,
                                                         std::chrono::milliseconds timeout,
                                                         const ApiTarget& target = {});

}  // namespace tavo
