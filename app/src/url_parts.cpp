// URL facts without a full URL parser: scheme, authority and host.
#include "app/src/url_parts.h"

#include <cctype>

#include "common/text.h"

namespace tavo {
namespace {

// Cuts addresses into scheme, authority and host by plain text search, without decoding or
// normalizing anything but ASCII case. The validity test and the host lookup both go through split
// and then host_of; base_host goes straight to host_of, because split would read "host:8443/v1" as
// having the scheme "host". The authority is a view into the caller's text and must not outlive
// it.
struct Parts {
  std::string scheme;  // lower case
  std::optional<std::string_view> authority;
};

std::optional<Parts> split(std::string_view url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Parts parts{text::ascii_lower(scheme), std::nullopt};
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    parts.authority = rest.substr(0, rest.find_first_of("/?#"));
  }
  return parts;
}

// Host of an authority: without user information, port and IPv6 brackets.
std::string host_of(std::string_view authority) {
  // The last "@" counts, so "a@b@host" gives "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    // "[::1]:8080" gives "::1"; a missing "]" gives an empty host, which callers treat as none.
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string{}
                                           : text::ascii_lower(authority.substr(1, close - 1));
  }
  return text::ascii_lower(authority.substr(0, authority.find(':')));
}

}  // namespace

bool parses_as_url(std::string_view url) {
  const auto parts = split(url);
  if (!parts) return false;
  // Other schemes pass on syntax alone.
  if (parts->scheme == "http" || parts->scheme == "https") {
    return parts->authority && !host_of(*parts->authority).empty();
  }
  return true;
}

std::optional<std::string> url_host(std::string_view url) {
  const auto parts = split(url);
  if (!parts || !parts->authority) return std::nullopt;
  std::string host = host_of(*parts->authority);
  if (host.empty()) return std::nullopt;
  return host;
}

std::string base_host(std::string_view base) {
  while (base.starts_with("https://")) base.remove_prefix(8);
  while (base.starts_with("http://")) base.remove_prefix(7);
  return host_of(base.substr(0, base.find('/')));
}

}  // namespace tavo
