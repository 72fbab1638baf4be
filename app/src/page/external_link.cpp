// open_external's address checks, and the route of every link that leaves the client's pages.
#include "app/src/page/external_link.h"

#include "app/src/core/url.h"
#include "app/src/page/permissions.h"
#include "common/logs.h"

namespace tavo {

// Decides where an address goes and starts the outside program that takes it. open_external
// accepts only http(s), through external_link_target, and hands the result to the browser. Other
// links take two steps: route_link picks a target without starting anything, then follow_outside
// acts on that route and logs the outcome. Programs get the text rebuilt from the parsed address,
// never the raw input.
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

// An address that does not parse leaves the default route: Refused, with an empty scheme, which
// follow_outside logs as invalid.
LinkRoute route_link(std::string_view url) {
  const auto parsed = parse_absolute_url(url);
  if (!parsed) return {};
  LinkRoute route;
  route.scheme = parsed->scheme;
  // A blob: address belongs to the origin that made it (blob:https://host/uuid).
  const bool company_blob = parsed->scheme == "blob" && is_company_origin(url.substr(url.find(':') + 1));
  // Tested before the schemes, or the company's own https pages would go to the browser.
  if (company_blob || classify_page(url) != PageKind::Foreign) {
    route.target = LinkTarget::Client;
  } else if (parsed->scheme == "https" || parsed->scheme == "http") {
    route.target = LinkTarget::Browser;
  } else if (parsed->scheme == "mailto" || parsed->scheme == "tel") {
    route.target = LinkTarget::Handler;
  } else {
    // The address stays empty, but the scheme is kept so that the log can name it.
    return route;
  }
  route.address = parsed->text();
  return route;
}

void follow_outside(const LinkRoute& route) {
  switch (route.target) {
    case LinkTarget::Client:
      return;
    case LinkTarget::Browser: {
      const std::string where = route.scheme + "://" + url_host(route.address).value_or("");
      auto started = start_external_browser(route.address);
      log_line(started ? "link aberto no navegador (" + where + ")"
                       : "link não aberto (" + where + "): " + started.error());
      return;
    }
    case LinkTarget::Handler: {
      auto started = start_system_handler(route.address);
      log_line(started ? "link " + route.scheme + ": entregue ao programa do sistema"
                       : "link " + route.scheme + ": não entregue: " + started.error());
      return;
    }
    case LinkTarget::Refused:
      log_line(route.scheme.empty() ? std::string("link recusado: endereço inválido")
                                    : "link recusado: esquema " + route.scheme + " não permitido");
      return;
  }
}

}  // namespace tavo
