// open_external's address checks.
#include "app/src/page/external_link.h"

#include "app/src/core/url.h"

namespace tavo {

std::expected<std::string, std::string> external_link_target(std::string_view url) {
  const auto parsed = parse_absolute_url(url);
  if (!parsed) return std::unexpected(std::string(INVALID_ADDRESS_ERROR));
  if (parsed->scheme != "https" && parsed->scheme != "http")
    return std::unexpected(std::string(NOT_HTTP_ERROR));
  return parsed->text();
}

std::expected<void, std::string> open_external(std::string_view url) {
  auto target = external_link_target(url);
  if (!target) return std::unexpected(target.error());
  return start_external_browser(*target);
}

}  // namespace tavo
