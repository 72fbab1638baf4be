// tunnel_up, which applies the configuration check before any backend sees the text, and the
// tunnel's files.
#include "helper/src/tunnel.h"

#include "helper/src/helper_log.h"

namespace tavo::helper {

Response tunnel_up(std::string_view config, const HelperContext& context, const TunnelUpBackend& backend) {
  if (auto reason = validate_tunnel_config(config)) {
    helper_log("configuração recusada: " + *reason);
    return Response::failure("Configuração recusada: " + *reason);
  }
  return backend(config, context);
}

std::filesystem::path tunnel_dir(const HelperContext& context) { return context.data_dir / TUNNEL_FOLDER; }

std::filesystem::path tunnel_conf_path(const HelperContext& context) {
  return tunnel_dir(context) / (std::string(TUNNEL_NAME) + ".conf");
}

}  // namespace tavo::helper
