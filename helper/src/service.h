// The roles that serve: the console run and the service run under the OS service manager.
#pragma once

#include <string>

#include "common/runtime/shutdown.h"
#include "helper/src/context.h"
#include "helper/src/roles.h"

namespace tavo::helper {

// Threads for blocking work (outside tools, waits of seconds). Operations of different
// connections must not queue behind each other, so there are more than the machine has cores.
inline constexpr int WORKER_THREADS = 16;

// The async run time around serve: returns once `shutdown` is raised (also by SIGINT or SIGTERM)
// and serve has returned.
void run_server(rt::ShutdownSignal& shutdown, const HelperContext& context, std::string endpoint);

// "--console": serves until Ctrl+C (or SIGTERM); nothing printed; exit code 0.
[[nodiscard]] int run_console(const Role& role, HelperContext context);

// No recognised role: the service run (one backend per OS). Started by hand, it prints the usage
// text on standard error and gives 2.
[[nodiscard]] int run_service(HelperContext context);

}  // namespace tavo::helper
