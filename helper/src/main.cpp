// VarnelTavoHelper: picks its role from the first argument and runs it.
#include <string>
#include <vector>

#include "helper/src/context.h"
#include "helper/src/install.h"
#include "helper/src/roles.h"
#include "helper/src/service.h"

int main(int argc, char** argv) {
  using namespace tavo::helper;
  ignore_broken_pipe_signal();
  const std::vector<std::string> args = command_line_arguments(argc, argv);
  const Role role = parse_role(args);
  auto context = HelperContext::installed();
  switch (role.kind) {
    case RoleKind::Version:
    case RoleKind::Help:
      print_text(false, role.kind == RoleKind::Version ? version_text() : help_text());
      return 0;
    case RoleKind::Console:
      return run_console(role, std::move(context));
    case RoleKind::Service:
      return run_service(std::move(context));
    case RoleKind::Install:
    case RoleKind::Uninstall: {
      const auto outcome = role.kind == RoleKind::Install
                               ? run_install(context)
                               : run_uninstall(context, role.remove_ca, role.purge);
      print_text(outcome.exit_code != 0, outcome.message + "\n");
      return outcome.exit_code;
    }
  }
  return 2;
}
