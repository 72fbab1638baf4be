// The install and uninstall sequences on top of the service-manager backend.
#include "helper/src/install.h"

#include <thread>

#include "helper/src/ca.h"
#include "helper/src/endpoint.h"
#include "helper/src/tunnel.h"

namespace tavo::helper {

RoleOutcome run_install(const HelperContext& context, std::chrono::milliseconds settle) {
  if (context.self_path.empty()) return {1, "não foi possível determinar o caminho do próprio programa"};
  // The service trusts the client beside it: whoever can change that file or folder owns the service.
  if (auto client = check_installed_client(expected_caller_path(context)); !client)
    return {1, "Instalação recusada: " + client.error()};
  if (auto manager = service_manager_connect(context, true); !manager)
    return {1, "Execute como Administrador (" + manager.error() + ")"};
  if (auto package = service_package_check(context); !package)
    return {1, "Instalação recusada: " + package.error()};
  if (service_installed(context)) {
    service_stop(context);
    std::this_thread::sleep_for(settle);
    (void)service_delete(context);
    std::this_thread::sleep_for(settle);
  }
  if (auto created = service_create(context); !created)
    return {1, "Falha ao criar o serviço: " + created.error()};
  firewall_allow_client(context);
  const auto ca = install_ca(context);
  if (auto started = service_start(context); !started)
    return {1, "Serviço criado, mas não iniciou: " + started.error()};
  return {0, "Serviço instalado e iniciado. CA: " + ca.message};
}

RoleOutcome run_uninstall(const HelperContext& context, bool remove_ca_too) {
  (void)tunnel_down(context);
  firewall_remove_rule(context);
  if (remove_ca_too) remove_ca(context);
  if (auto manager = service_manager_connect(context, false); !manager)
    return {1, "Execute como Administrador (" + manager.error() + ")"};
  if (!service_installed(context)) return {0, "O serviço não estava instalado"};
  service_stop(context);
  if (auto deleted = service_delete(context); !deleted)
    return {1, "Falha ao remover o serviço: " + deleted.error()};
  if (service_from_package(context))
    return {0,
            "Serviço desativado e parado; ele pertence ao pacote varnel-tavo, que o apaga ao ser removido"};
  return {0, "Serviço removido"};
}

}  // namespace tavo::helper
