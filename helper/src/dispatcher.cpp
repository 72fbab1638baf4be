// Request to operation.
#include "helper/src/dispatcher.h"

#include "helper/src/ca.h"
#include "helper/src/tunnel.h"

namespace tavo::helper {

std::optional<Response> answer_without_blocking(const Request& request) {
  if (request.kind == RequestKind::Ping) return Response::success("pong");
  return std::nullopt;
}

Response handle_request(const Request& request, const HelperContext& context) {
  switch (request.kind) {
    case RequestKind::Ping:
      break;  // answered without blocking, below
    case RequestKind::InstallCa:
      return install_ca(context);
    case RequestKind::CaInstalled:
      return ca_installed(context);
    case RequestKind::TunnelUp:
      return tunnel_up(request.config, context);
    case RequestKind::TunnelDown:
      return tunnel_down(context);
    case RequestKind::TunnelStatus:
      return tunnel_status(context);
  }
  if (auto at_once = answer_without_blocking(request)) return *at_once;
  return Response::failure("erro interno");
}

}  // namespace tavo::helper
