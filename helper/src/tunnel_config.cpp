// The configuration check shared by every platform: only the keys and values the company's tunnel
// needs, so that nothing in the text can make the tunnel tool run commands or route elsewhere.
// Pure text work, so the fuzzer links it alone.
#include "helper/src/tunnel.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "common/base64.h"
#include "common/text.h"

namespace tavo::helper {
namespace {

// The white space wg-quick strips around lines, keys and values: ASCII space and tab, nothing
// else, so that what is checked here is what the tool reads.
std::string_view wg_trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  // Blanks alone give an empty view; past this point the search from the end is sure to find a
  // character.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Decimal digits with one optional leading "+", no larger than `max`.
std::optional<std::uint32_t> parse_number(std::string_view s, std::uint32_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Catches both empty text and a lone "+"; a second sign, as in "++5", fails the digit test
  // below.
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so n is at most max before it is multiplied: with 65535 the largest
    // result is 655359, and a long run of digits is refused before it can wrap.
    if (n > max) return std::nullopt;
  }
  return n;
}

// Both ends are included, and text that is not a number gives false just like a number out of
// range.
bool in_range(std::string_view s, std::uint32_t lo, std::uint32_t hi, std::uint32_t type_max) {
  const auto n = parse_number(s, type_max);
  return n && *n >= lo && *n <= hi;
}

constexpr std::uint32_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint32_t kU8 = std::numeric_limits<std::uint8_t>::max();

bool valid_address(std::string_view v, const TunnelRules& rules) {
  if (!v.ends_with("/32")) return false;
  v.remove_suffix(3);
  const auto parts = text::split(v, '.');
  if (parts.size() != 4) return false;
  const auto last_dot = v.rfind('.');
  if (v.substr(0, last_dot) != rules.network_prefix()) return false;
  return in_range(parts[3], 2, 255, kU8);
}

bool valid_allowed_ips(std::string_view v, const TunnelRules& rules) {
  for (const auto item : text::split(v, ',')) {
    const auto route = wg_trim(item);
    // Routes are compared as text, not as networks: a narrower route inside an allowed one is
    // refused unless it is listed itself.
    if (std::ranges::find(rules.allowed_routes, route) == rules.allowed_routes.end()) return false;
  }
  return true;
}

bool valid_endpoint(std::string_view v) {
  // The last colon splits host from port. An earlier colon stays in the host, where the character
  // test refuses it, so IPv6 literals do not pass.
  const auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto host = v.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  const bool host_ok = std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  return host_ok && in_range(v.substr(colon + 1), 1, 65535, kU16);
}

bool valid_value(std::string_view section, std::string_view key, std::string_view v,
                 const TunnelRules& rules) {
  // Names match exactly, case included, and whatever matches no branch falls through to false.
  // That also refuses a key placed before any header, since the section is still empty then.
  if (section == "interface") {
    if (key == "PrivateKey") return valid_key(v);
    if (key == "Address") return valid_address(v, rules);
    if (key == "MTU") return in_range(v, 1200, 1420, kU16);
  } else if (section == "peer") {
    if (key == "PublicKey" || key == "PresharedKey") return valid_key(v);
    if (key == "AllowedIPs") return valid_allowed_ips(v, rules);
    if (key == "Endpoint") return valid_endpoint(v);
    if (key == "PersistentKeepalive") return in_range(v, 5, 120, kU16);
  }
  return false;
}

}  // namespace

std::string_view TunnelRules::network_prefix() const {
  const std::string_view route = allowed_routes[2];
  std::size_t at = 0;
  for (int dots = 0; dots < 3; ++dots) {
    at = route.find('.', at);
    if (at == std::string_view::npos) return route;
    ++at;
  }
  return route.substr(0, at - 1);
}

bool valid_key(std::string_view text) {
  if (text.size() != 44 || !text.ends_with('=')) return false;
  const auto bytes = base64_decode(text);
  // The length alone is not enough: 44 characters ending in "==" hold only 31 bytes.
  return bytes && bytes->size() == 32;
}

std::optional<std::string> validate_tunnel_config(std::string_view text, const TunnelRules& rules) {
  if (text.size() > TUNNEL_CONFIG_MAX_BYTES) return "configuração grande demais";
  std::string section;
  int interfaces = 0;
  int peers = 0;
  std::set<std::string, std::less<>> seen;
  for (auto raw : text::split(text, '\n')) {
    // Must come before wg_trim, which does not strip a carriage return; without it the headers of
    // a CRLF text would not match.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const auto line = wg_trim(raw);
    if (line == "[Interface]") {
      section = "interface";
      ++interfaces;
      continue;
    }
    if (line == "[Peer]") {
      section = "peer";
      ++peers;
      continue;
    }
    if (line.empty()) continue;
    // The first "=" is the separator, so the "=" that ends a key's base64 text stays in the value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return "linha inválida: " + std::string(line);
    const auto key = wg_trim(line.substr(0, eq));
    const auto value = wg_trim(line.substr(eq + 1));
    // A reopened section keeps its name, so repeating a key under a second [Peer] is still caught
    // as a duplicate.
    std::string full = section + "." + std::string(key);
    if (seen.contains(full)) return "chave repetida: " + std::string(key);
    seen.insert(std::move(full));
    if (!valid_value(section, key, value, rules))
      return "valor não permitido em " + section + ": " + std::string(key);
  }
  if (interfaces != 1 || peers != 1)
    return "a configuração precisa ter exatamente um [Interface] e um [Peer]";
  // MTU, PresharedKey and PersistentKeepalive are optional, so they are checked only when present.
  for (const char* required :
       {"interface.PrivateKey", "interface.Address", "peer.PublicKey", "peer.AllowedIPs", "peer.Endpoint"}) {
    if (!seen.contains(std::string_view(required))) return "falta " + std::string(required);
  }
  return std::nullopt;
}

}  // namespace tavo::helper
