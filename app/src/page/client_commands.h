// The bodies of the client's small page commands and their registration with the dispatcher.
#pragma once

#include <string>

#include "app/src/connection/supervisor_deps.h"
#include "app/src/core/autostart.h"
#include "app/src/core/shell_port.h"
#include "app/src/core/state.h"
#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"
#include "app/src/page/page_commands.h"
#include "common/runtime/task_mutex.h"

namespace tavo {

// front_log keeps this many characters of a page's message and marks the cut with "…".
inline constexpr std::size_t FRONT_LOG_MAX_CHARS = 2000;

// Window operations that UI commands need at once; called on the UI thread only.
class UiWindows {
 public:
  virtual ~UiWindows() = default;
  // Tells the main window to load the address; false when there is no main window.
  virtual bool load_in_main_window(const std::string& url) = 0;
};

struct ClientCommandDeps {
  SharedState& shared;
  Autostart& autostart;
  UiWindows& windows;  // UI thread
  ShellPort& shell;    // from tasks
  HelperLink& helper;  // from tasks
  Vault& vault;        // blocks: used on `blocking` only
  asio::any_io_executor blocking;
  // Keeps the enrollment commands, forget_device and the supervisor's vault writes and wipes
  // from overlapping each other.
  rt::TaskMutex& enrollment_lock;
  SupervisorDeps& world;  // restart_app's tunnel request and log
};

// get_state, retry_now, open_system, open_external, front_log, set_autostart, autostart_enabled,
// page_alive, restart_app and the enrollment commands. The other commands get their bodies from
// their own modules.
void register_client_commands(Dispatcher& dispatcher, ClientCommandDeps deps);

// open_system's body: navigates the main window to the system address of the current state.
void open_system(SharedState& shared, UiWindows& windows);

}  // namespace tavo
