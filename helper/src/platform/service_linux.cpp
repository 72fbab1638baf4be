// The service run on Linux: systemd starts the helper's own path with no arguments (see the unit
// written by "install") and stops it with SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/helper_protocol.h"
#include "helper/src/helper_log.h"
#include "helper/src/service.h"

namespace tavo::helper {
namespace {

// systemd gives every service process its invocation id; a shell does not.
bool started_by_systemd() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0';
}

}  // namespace

int run_service(HelperContext context) {
  if (!started_by_systemd()) {
    print_text(true, usage_text("não foi iniciado pelo systemd"));
    return 2;
  }
  helper_log("serviço iniciado");
  try {
    rt::ShutdownSignal shutdown;
    run_server(shutdown, context, std::string(PIPE_NAME));
  } catch (const std::exception& e) {
    helper_log(std::string("serviço terminou com erro: ") + e.what());
    return 0;
  }
  helper_log("serviço parado");
  return 0;
}

}  // namespace tavo::helper
