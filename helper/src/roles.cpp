// Role selection.
#include "helper/src/roles.h"

#include <algorithm>

#include "helper/src/context.h"

namespace tavo::helper {

Role parse_role(std::span<const std::string> args) {
  Role role;
  if (args.empty()) return role;
  if (args[0] == "install") {
    role.kind = RoleKind::Install;
  } else if (args[0] == "uninstall") {
    role.kind = RoleKind::Uninstall;
    role.remove_ca = std::ranges::find(args, std::string("--remove-ca")) != args.end();
    role.purge = std::ranges::find(args, std::string("--purge")) != args.end();
  } else if (args[0] == "--version") {
    role.kind = RoleKind::Version;
  } else if (args[0] == "--help") {
    role.kind = RoleKind::Help;
  } else if (args[0] == "--console") {
    role.kind = RoleKind::Console;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const bool has_value = i + 1 < args.size();
      if (args[i] == "--endpoint" || args[i] == "--trust-store-for-test") {
        if (!has_value) {
          role.error = "falta o valor de " + args[i];
          break;
        }
        if (args[i] == "--endpoint")
          role.endpoint = args[i + 1];
        else
          role.trust_store_for_test = args[i + 1];
        ++i;
      }
    }
  }
  return role;
}

std::string version_text() { return std::string(HELPER_EXE_NAME) + " " + std::string(build::VERSION) + "\n"; }

std::string help_text() {
  const std::string exe(HELPER_EXE_NAME);
  return exe + " " + std::string(build::VERSION) + ": " + std::string(SERVICE_DISPLAY_NAME) +
         ".\n"
         "O gerenciador de serviços do sistema o inicia sem argumentos; à mão, como administrador:\n"
         "  " +
         exe +
         " install                  instala e inicia o serviço, com a CA da empresa\n"
         "  " +
         exe +
         " uninstall [--remove-ca] [--purge]\n"
         "                                 para e remove o serviço (e, se pedido, a CA e a pasta de dados)\n"
         "  " +
         exe +
         " --console [--endpoint CAMINHO]\n"
         "                                 atende em primeiro plano, até Ctrl+C\n"
         "  " +
         exe +
         " --version                mostra a versão\n"
         "  " +
         exe + " --help                   mostra esta ajuda\n";
}

std::string usage_text(std::string_view reason) {
  return std::string(SERVICE_KIND_TEXT) + " Use: " + std::string(HELPER_EXE_NAME) +
         " install | uninstall | --console (" + std::string(reason) + ")\n";
}

}  // namespace tavo::helper
