// Network detection: address filtering, the office and server probes and failure classes.
#include "app/src/connection/netinfo.h"

#include <algorithm>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "app/src/connection/office_route.h"
#include "app/src/http/http_date.h"
#include "common/text.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

// Turns raw network facts into answers the supervisor acts on. Adapter addresses are filtered and
// sorted, then joined into a signature that shows a change of network, or matched against the
// company LAN before a TCP probe is tried. The health probes run one blocking request, sort
// failures through classify_error, and the server probe also turns the Date header into a clock
// difference by way of the date parsers. No state is kept between calls, so what one step needs
// from another travels in arguments and results.
constexpr std::size_t OTHER_TEXT_LIMIT = 120;

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

// Build-time constants; a malformed one (a broken production configuration) matches only 0.0.0.0
// instead of throwing.
asio::ip::network_v4 network_constant(std::string_view text) {
  std::error_code ec;
  auto network = asio::ip::make_network_v4(std::string(text), ec);
  return ec ? asio::ip::network_v4(Ipv4::any(), 32) : network;
}

Ipv4 address_constant(std::string_view text) {
  std::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(text), ec);
  return ec ? Ipv4::any() : address;
}

std::string http_status_text(long status) { return "HTTP " + std::to_string(status); }

}  // namespace

std::string conn_error_message(const ConnError& error) {
  switch (error.kind) {
    case ConnError::NoResponse:
      return "O servidor não respondeu (sem rota ou porta bloqueada).";
    case ConnError::Refused:
      return "A conexão foi recusada pelo servidor ou por um firewall.";
    case ConnError::Certificate:
      return "O certificado do servidor não é da CA interna da empresa ou é de outro endereço (servidor "
             "errado ou conexão interceptada na rede).";
    case ConnError::CertificateDate:
      return "O certificado do servidor está fora da validade: venceu, ou a data e a hora desta máquina "
             "estão erradas.";
    case ConnError::Other:
      break;
  }
  if (error.text.empty()) return "Falha de conexão com o servidor.";
  return "Falha de conexão: " + error.text;
}

std::string join_sentences(std::string_view first, std::string_view second) {
  first = text::trim(first);
  second = text::trim(second);
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  // "…" is three bytes in UTF-8; its last one never ends another character.
  constexpr std::string_view ELLIPSIS = "…";
  const bool closed = first.ends_with('.') || first.ends_with('!') || first.ends_with('?') ||
                      first.ends_with(':') || first.ends_with(ELLIPSIS) || first.ends_with(".)");
  return std::string(first) + (closed ? " " : ". ") + std::string(second);
}

SplitMessage split_tool_output(std::string_view message) {
  // The helper's failures that append the output of wg-quick, wireguard.exe, certutil and the like.
  static constexpr std::string_view LEADS[] = {"Falha ao subir o túnel", "Falha ao instalar a CA"};
  for (const std::string_view lead : LEADS) {
    if (!message.starts_with(lead) || !message.substr(lead.size()).starts_with(": ")) continue;
    const std::string_view output = text::trim(message.substr(lead.size() + 2));
    if (output.empty()) break;
    return {std::string(lead) + " (detalhes no registro).", std::string(output)};
  }
  return {std::string(message), {}};
}

ConnError classify_error(const HttpError& error) {
  if (error.timed_out) return {ConnError::NoResponse, {}};
  const std::string detail = text::ascii_lower(error.detail);
  // Schannel's refusals carry the status's name (SEC_E_UNTRUSTED_ROOT and the like) and the
  // system's text in the user's language.
  // Out of the validity period first: the words of OpenSSL, rustls, Schannel and libcurl's own
  // Windows chain check (its trust error names).
  if (contains_any(detail,
                   {"certificate has expired", "certificate is not yet valid", "expired", "notvalidyet",
                    "sec_e_cert_expired", "cert_e_expired", "cert_trust_is_not_time_valid"})) {
    return {ConnError::CertificateDate, {}};
  }
  if (contains_any(detail, {"certificate", "unknownissuer", "notvalid", "invalidcert", "sec_e_cert_",
                            "sec_e_untrusted_root", "sec_e_wrong_principal", "sec_e_issuing_ca_untrusted",
                            "crypt_e_revoked"})) {
    return {ConnError::Certificate, {}};
  }
  if (error.connecting) {
    // By the error number too: Windows words it in the user's language.
    constexpr int WINDOWS_SOCKET_REFUSED = 10061;  // WSAECONNREFUSED
    constexpr int WINDOWS_SOCKET_RESET = 10054;    // WSAECONNRESET
    const bool refused = error.os_error == WINDOWS_SOCKET_REFUSED || error.os_error == WINDOWS_SOCKET_RESET ||
                         contains_any(detail, {"refused", "reset"});
    return {refused ? ConnError::Refused : ConnError::NoResponse, {}};
  }
  // The library's words are English: the log gets them, the user a sentence of the client's own.
  const std::string line = text::from_utf8_lossy(error.display);
  return {ConnError::Other, {}, std::string(text::cut_code_points(line, OTHER_TEXT_LIMIT))};
}

std::vector<Ipv4> location_addresses(std::span<const AdapterAddress> adapters,
                                     const asio::ip::network_v4& tunnel_network) {
  const auto link_local = asio::ip::make_network_v4("169.254.0.0/16");
  std::vector<Ipv4> out;
  for (const auto& a : adapters) {
    if (!a.preferred || a.address.is_loopback()) continue;
    // Written as a /32 network so that one address can be tested with is_subnet_of.
    const asio::ip::network_v4 host(a.address, 32);
    if (host.is_subnet_of(link_local) || host.is_subnet_of(tunnel_network)) continue;
    out.push_back(a.address);
  }
  // Sorting makes the signature independent of the order in which the system lists adapters.
  // Without it, a mere reordering would look like a new network and reset the supervisor's failure
  // count.
  std::ranges::sort(out);
  return out;
}

std::vector<Ipv4> local_ipv4_addresses() {
  auto adapters = adapter_ipv4_addresses();
  // A failed listing looks the same as having no address: the signature is empty and
  // probe_in_office answers false without connecting.
  if (!adapters) return {};
  return location_addresses(*adapters, network_constant(build::TUNNEL_NETWORK));
}

std::string network_signature(std::span<const Ipv4> addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ',';
    out += a.to_string();
  }
  return out;
}

OfficeProbe OfficeProbe::company() {
  return OfficeProbe{
      .lan = network_constant(build::COMPANY_LAN),
      .probe = {address_constant(build::LAN_PROBE_IP), build::LAN_PROBE_PORT},
  };
}

bool in_lan_prefix(std::span<const Ipv4> addresses, const asio::ip::network_v4& lan) {
  return std::ranges::any_of(addresses, [&](const Ipv4& a) {
    return asio::ip::network_v4(a, lan.prefix_length()).canonical() == lan.canonical();
  });
}

bool probe_in_office(std::span<const Ipv4> addresses) {
  return probe_in_office(addresses, OfficeProbe::company());
}

bool probe_in_office(std::span<const Ipv4> addresses, const OfficeProbe& office) {
  // Each address is tested as a list of one because the matching address itself is needed below,
  // to find its adapter. If several match, the first in list order is used.
  const auto local = std::ranges::find_if(
      addresses, [&](const Ipv4& a) { return in_lan_prefix(std::span<const Ipv4>(&a, 1), office.lan); });
  if (local == addresses.end()) return false;
  // A private io_context keeps the wait bounded by our own timer and shares nothing with callers.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code opened;
  // Opened by hand because the adapter must be tied to an existing socket, and before the
  // connection starts.
  socket.open(office.probe.protocol(), opened);
  // Out through the adapter that holds the company address only: with the tunnel up, its routes
  // carry the probe address too, and an answer through it says nothing about being in the office.
  if (opened || !bind_to_adapter_holding(socket, *local)) return false;
  asio::steady_timer deadline(io, office.timeout);
  bool connected = false;
  // No handler runs before io.run(), so the timer's wait is already registered when this one
  // cancels it. Cancelling gives the wait an error code, which makes it skip the close.
  socket.async_connect(office.probe, [&](const std::error_code& ec) {
    connected = !ec;
    deadline.cancel();
  });
  deadline.async_wait([&](const std::error_code& ec) {
    if (!ec) {
      std::error_code ignored;
      // Closing the socket aborts the pending connect, whose handler then runs with an error and
      // leaves connected false.
      socket.close(ignored);
    }
  });
  // Returns once both handlers have run, so the locals they capture by reference outlive them.
  io.run();
  std::error_code ignored;
  socket.close(ignored);
  return connected;
}

std::expected<ServerProbe, ConnError> probe_server(const Policy& policy, std::chrono::milliseconds timeout,
                                                   const ApiTarget& target) {
  auto client = server_client(policy, timeout, target);
  if (!client) return std::unexpected(ConnError{ConnError::Other, client.error()});
  auto response = client->send({.url = server_base(policy) + "/api/health", .keep_body = false});
  if (!response) return std::unexpected(classify_error(response.error()));
  const auto date = response->header("Date");
  ServerProbe probe{
      .clock_skew = clock_skew(date ? std::optional<std::string_view>(*date) : std::nullopt,
                               std::chrono::system_clock::now()),
  };
  // A reply outside 2xx is a failure even though the server answered, and the clock difference
  // just computed is discarded with it.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ConnError{ConnError::Other, http_status_text(response->status)});
  }
  return probe;
}

// Follows the same steps as probe_server but ignores the Date header, so success carries no value.
std::expected<void, ConnError> probe_cloud(const Policy& policy, std::chrono::milliseconds timeout,
                                           const ApiTarget& target) {
  auto client = plain_client(timeout, target);
  if (!client) return std::unexpected(ConnError{ConnError::Other, client.error()});
  auto response = client->send({.url = cloud_base(policy) + "/api/health", .keep_body = false});
  if (!response) return std::unexpected(classify_error(response.error()));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ConnError{ConnError::Other, http_status_text(response->status)});
  }
  return {};
}

}  // namespace tavo
