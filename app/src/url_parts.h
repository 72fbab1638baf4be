// The few URL facts the background tasks look at: whether an address parses, and its host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo {

// True for an absolute URL: a scheme, ":", and for http and https a non-empty host. Spaces and
// control characters anywhere make it invalid.
[[nodiscard]] bool parses_as_url(std::string_view url);

// The host of an absolute URL in ASCII lower case, without port, user information or IPv6
// brackets; none when the URL does not parse or has no host (a local file, for example).
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

// The host part of a base address written with or without its scheme ("https://", "http://",
// each as often as it repeats, in that order), cut before the first "/", without its port.
[[nodiscard]] std::string base_host(std::string_view base);

}  // namespace tavo
