// Network detection: address filtering, the office and server probes, HTTP dates and failure classes.
#include "app/src/connection/netinfo.h"

#include <algorithm>
#include <array>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "app/src/connection/office_route.h"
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

// The switch has no default, so a compiler that checks enum switches can point out a Kind added
// without a message. Other leaves the switch because its wording depends on the carried text.
std::string conn_error_message(const ConnError& error) {
  switch (error.kind) {
    case ConnError::NoResponse:
      return "O servidor não respondeu (sem rota ou porta bloqueada).";
    case ConnError::Refused:
      return "A conexão foi recusada pelo servidor ou por um firewall.";
    case ConnError::Certificate:
      return "O certificado do servidor não é confiável nesta máquina (CA interna ausente ou hora errada).";
    case ConnError::Other:
      break;
  }
  return "Falha de conexão: " + error.text;
}

ConnError classify_error(const HttpError& error) {
  // The order of the tests decides the class: a time-out wins even if the detail also mentions a
  // certificate, and certificate words win even while connecting.
  if (error.timed_out) return {ConnError::NoResponse, {}};
  // The needles are lower case, so "UnknownIssuer" is found only after this conversion.
  const std::string detail = text::ascii_lower(error.detail);
  if (contains_any(detail, {"certificate", "unknownissuer", "notvalid", "invalidcert"})) {
    return {ConnError::Certificate, {}};
  }
  if (error.connecting) {
    // While connecting, anything that is neither refused nor reset counts as no response, so its
    // detail text is dropped.
    return {contains_any(detail, {"refused", "reset"}) ? ConnError::Refused : ConnError::NoResponse, {}};
  }
  // The user sees the display text, while the matching above used the detail. It is made valid
  // UTF-8 first, so that the cut counts whole characters.
  const std::string line = text::from_utf8_lossy(error.display);
  return {ConnError::Other, std::string(text::cut_code_points(line, OTHER_TEXT_LIMIT))};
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

// ---- HTTP dates ----

namespace {

constexpr std::array<std::string_view, 7> SHORT_DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the value; every step either matches exactly or fails the whole parse.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, int& out) {
    // On failure neither the cursor nor `out` has changed, since both are written only after all n
    // digits have passed.
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      // Taking the first fit is enough because no name in these tables is the beginning of
      // another.
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Checks the shape only: "99:99:99" passes here and is refused by the ranges in parse_http_date.
  bool time(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  [[nodiscard]] bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct DateFields {
  int weekday = -1;  // 0 = Sunday
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> parse_imf_fixdate(std::string_view v) {
  Scanner s(v);
  DateFields f;
  // The month is stored as an index from 0. A long day name fails early: "Sun" matches "Sunday",
  // but ", " does not match "day,".
  if (s.one_of(SHORT_DAYS, f.weekday) && s.literal(", ") && s.digits(2, f.day) && s.literal(" ") &&
      s.one_of(MONTHS, f.month) && s.literal(" ") && s.digits(4, f.year) && s.literal(" ") &&
      s.time(f.hour, f.minute, f.second) && s.literal(" GMT") && s.done()) {
    return f;
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateFields> parse_rfc850(std::string_view v) {
  Scanner s(v);
  DateFields f;
  int yy = 0;
  if (s.one_of(LONG_DAYS, f.weekday) && s.literal(", ") && s.digits(2, f.day) && s.literal("-") &&
      s.one_of(MONTHS, f.month) && s.literal("-") && s.digits(2, yy) && s.literal(" ") &&
      s.time(f.hour, f.minute, f.second) && s.literal(" GMT") && s.done()) {
    // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    f.year = yy < 70 ? 2000 + yy : 1900 + yy;
    return f;
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateFields> parse_asctime(std::string_view v) {
  Scanner s(v);
  DateFields f;
  if (!(s.one_of(SHORT_DAYS, f.weekday) && s.literal(" ") && s.one_of(MONTHS, f.month) && s.literal(" "))) {
    return std::nullopt;
  }
  // The day fills two columns, padded with a space. In "Nov  6" the second space is consumed and
  // one digit is read; in "Nov 16" there is none and two are read.
  if (!(s.literal(" ") ? s.digits(1, f.day) : s.digits(2, f.day))) return std::nullopt;
  if (s.literal(" ") && s.time(f.hour, f.minute, f.second) && s.literal(" ") && s.digits(4, f.year) &&
      s.done()) {
    return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value) {
  // Each parser starts again from the whole value, so a partial match in one form leaves nothing
  // behind for the next.
  std::optional<DateFields> f = parse_imf_fixdate(value);
  if (!f) f = parse_rfc850(value);
  if (!f) f = parse_asctime(value);
  if (!f) return std::nullopt;
  f->month += 1;  // the scanner gave an index
  // A leap second written as 60 is refused too.
  if (f->year < 1970 || f->year > 9999 || f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 ||
      f->hour > 23 || f->minute > 59 || f->second > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{f->year}, month{static_cast<unsigned>(f->month)},
                            day{static_cast<unsigned>(f->day)}};
  if (!date.ok()) return std::nullopt;  // 30 February and the like
  const sys_days days{date};
  // The named day must agree with the date: 6 November 1994 was a Sunday, so "Mon, 06 Nov 1994" is
  // rejected.
  if (weekday{days}.c_encoding() != static_cast<unsigned>(f->weekday)) return std::nullopt;
  return sys_seconds{days} + hours{f->hour} + minutes{f->minute} + seconds{f->second};
}

std::optional<std::int64_t> clock_skew(std::optional<std::string_view> date_header,
                                       std::chrono::system_clock::time_point now) {
  if (!date_header) return std::nullopt;
  // Control characters other than tab, and bytes outside ASCII, make the header unusable.
  const bool visible = std::ranges::all_of(*date_header, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
  if (!visible) return std::nullopt;
  // The parsers must consume the value to its end, so a trailing space would otherwise fail them.
  const auto server = parse_http_date(text::trim(*date_header));
  if (!server) return std::nullopt;
  // In whole seconds: a date far from now (up to the year 9999) does not fit the clock's own unit.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  std::int64_t skew = (*server - now_seconds).count();
  // Flooring `now` makes a positive difference up to a second too large. With the server at 10 s
  // and now at 7.4 s, 10 - 7 = 3 is corrected to 2. With the server at 5 s, 5 - 7 = -2 is already
  // -2.4 rounded toward zero.
  if (skew > 0 && now != now_seconds) --skew;  // rounded toward zero
  return skew;
}

}  // namespace tavo
