// The install and uninstall sequences on top of the service-manager backend.
#include "helper/src/install.h"

#include <thread>

#include "helper/src/ca.h"
#include "helper/src/data_folder.h"
#include "helper/src/endpoint.h"
#include "helper/src/helper_log.h"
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
  // The folder the service writes in, the CA file among it, before anything is installed: one that
  // someone else made, or may write to, would let them change what the service writes and reads.
  if (auto data = secure_data_tree(context.data_dir, TUNNEL_FOLDER); !data)
    return {1, "Instalação recusada: " + data.error()};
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

// The message starts with what became of the service; what else was asked for follows, since with
// --purge the log that told it is gone too.
RoleOutcome run_uninstall(const HelperContext& context, bool remove_ca_too, bool purge) {
  (void)tunnel_down(context);
  firewall_remove_rule(context);
  const bool ca_gone = remove_ca_too && remove_ca(context);
  if (auto manager = service_manager_connect(context, false); !manager)
    return {1, "Execute como Administrador (" + manager.error() + ")"};
  RoleOutcome outcome{0, "O serviço não estava instalado"};
  if (service_installed(context)) {
    service_stop(context);
    if (purge) service_wait_stopped(context, std::chrono::seconds(10));
    if (auto deleted = service_delete(context); !deleted)
      return {1, "Falha ao remover o serviço: " + deleted.error()};
    if (service_from_package(context)) {
      helper_log("serviço desativado e parado");
      outcome.message =
          "Serviço desativado e parado; ele pertence ao pacote varnel-tavo, que o apaga ao ser removido";
    } else {
      helper_log("serviço removido");
      outcome.message = "Serviço removido";
    }
  }
  if (remove_ca_too) outcome.message += ca_gone ? "; CA removida" : "; CA ainda instalada após a remoção";
  if (purge) {
    const auto u8 = context.data_dir.u8string();  // UTF-8 with either compiler
    const std::string shown(u8.begin(), u8.end());
    outcome.message += remove_data_tree(context.data_dir) ? "; pasta de dados removida: " + shown
                                                          : "; pasta de dados não removida: " + shown;
  }
  return outcome;
}

}  // namespace tavo::helper
