// The page watchdog (reloads a telephony page that stopped reporting while a route works), the
// page's alive report, and the restart the server asks for when it deploys a new version.
#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/src/connection/supervisor_deps.h"
#include "app/src/core/monotonic.h"
#include "app/src/core/shell_port.h"
#include "app/src/core/state.h"

namespace tavo {

// Page command body: the telephony page is alive now.
void page_alive(SharedState& shared, std::chrono::steady_clock::time_point now = monotonic_now());

// The client has just sent the main window to the telephony system: an armed watchdog counts the
// silence from now, so a fresh load is never taken for a hung page. A disarmed one stays disarmed
// until the new page reports.
void page_opened(SharedState& shared, std::chrono::steady_clock::time_point now = monotonic_now());

// The client has just sent the main window to its status page, which never reports alive: the
// watchdog is disarmed until the telephony page opens again and reports.
void status_page_opened(SharedState& shared);

class PageWatchdog {
 public:
  using Clock = SupervisorDeps::Clock;

  PageWatchdog(std::shared_ptr<SharedState> shared, std::shared_ptr<ShellPort> shell,
               std::shared_ptr<SupervisorDeps> deps);

  // Ticks until the process ends.
  asio::awaitable<void> run();
  // One tick: sleep, notice a suspension, reload a silent page of a connected route.
  asio::awaitable<void> tick();

 private:
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<ShellPort> shell_;
  std::shared_ptr<SupervisorDeps> deps_;
  Clock::time_point previous_tick_;
};

// Spawns the watchdog on `executor`; it never ends.
void start_page_watchdog(const asio::any_io_executor& executor, std::shared_ptr<ShellPort> shell,
                         std::shared_ptr<SharedState> shared, std::shared_ptr<SupervisorDeps> deps);

// Page command body: logs, stops the tunnel, clears the main window's browsing data and restarts
// the client through the shell. Failures on the way do not stop the restart.
asio::awaitable<void> restart_app(ShellPort& shell, SupervisorDeps& deps);

}  // namespace tavo
