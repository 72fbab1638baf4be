// Absolute URL parsing and normalisation, in the browser's manner: page origins, external links and
// the addresses the background tasks compare and open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string userinfo;
  bool has_authority = false;
  std::string host;                   // lower case; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The normalised text form.
  [[nodiscard]] std::string text() const;
  // http, https, ws, wss, ftp: schemes with a host and a "/"-rooted path.
  [[nodiscard]] bool special() const;
};

// Parses an absolute URL: surrounding spaces and control characters are dropped, tabs and line
// feeds inside are removed, the scheme and host are lower-cased, a default port is dropped, dot
// segments are resolved and characters that may not appear literally are percent-encoded.
// None for an empty, relative or malformed address (and for hosts outside ASCII).
[[nodiscard]] std::optional<Url> parse_absolute_url(std::string_view input);

// The host of an absolute URL in ASCII lower case, without port, user information or IPv6
// brackets; none when the URL does not parse or has no host (a local file, for example).
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

// The host part of a base address written with or without its scheme ("https://", "http://",
// each as often as it repeats, in that order), cut before the first "/", without its port.
[[nodiscard]] std::string base_host(std::string_view base);

}  // namespace tavo
