// Page watchdog ticks, the alive report and the server-requested restart.
#include "app/src/connection/watchdog.h"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "app/src/core/url.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

constexpr auto TICK = 10s;
constexpr auto SUSPENDED_AFTER = 30s;
constexpr auto SILENT_AFTER = 75s;

}  // namespace

void page_alive(SharedState& shared, std::chrono::steady_clock::time_point now) {
  shared.last_page_alive.set(now);
}

void page_opened(SharedState& shared, std::chrono::steady_clock::time_point now) {
  shared.last_page_alive.update([&](auto& value) {
    if (value) value = now;
  });
}

void status_page_opened(SharedState& shared) { shared.last_page_alive.set(std::nullopt); }

PageWatchdog::PageWatchdog(std::shared_ptr<SharedState> shared, std::shared_ptr<ShellPort> shell,
                           std::shared_ptr<SupervisorDeps> deps)
    : shared_(std::move(shared)),
      shell_(std::move(shell)),
      deps_(std::move(deps)),
      previous_tick_(deps_->now()) {}

asio::awaitable<void> PageWatchdog::run() {
  previous_tick_ = deps_->now();
  for (;;) {
    try {
      co_await tick();
    } catch (const std::exception& e) {
      deps_->log(std::string("erro no vigia da página: ") + e.what());
    }
  }
}

asio::awaitable<void> PageWatchdog::tick() {
  co_await deps_->sleep(TICK);
  const auto now = deps_->now();
  // After a suspension the page had no chance to report: wait for it to report again.
  if (now - previous_tick_ > SUSPENDED_AFTER) shared_->last_page_alive.set(std::nullopt);
  previous_tick_ = now;

  const ConnState state = shared_->status.get().state;
  if (!is_connected_state(state)) co_return;
  const auto alive = shared_->last_page_alive.get();
  if (!alive || now - *alive <= SILENT_AFTER) co_return;

  // A missing main window skips the reload; the report stays, so the next tick tries again.
  const auto current = co_await shell_->main_window_url();
  if (!current) co_return;
  // Only the telephony page reports alive: the status page, however it was reached, is not watched.
  if (const auto home = shared_->home_url.get(); home && *current == *home) {
    shared_->last_page_alive.set(std::nullopt);
    co_return;
  }
  const std::string target = system_url(shared_->policy, state);
  if (!parse_absolute_url(target)) co_return;
  deps_->log("a página do sistema parou de responder com o servidor acessível: recarregando");
  // Cleared before the reload: one reload per silence; the reloaded page re-arms it.
  shared_->last_page_alive.set(std::nullopt);
  if (!co_await shell_->navigate_main_window(target)) {
    // The window went away in between: keep the silence armed unless the page reported meanwhile.
    shared_->last_page_alive.update([&](auto& value) {
      if (!value) value = alive;
    });
  }
}

void start_page_watchdog(const asio::any_io_executor& executor, std::shared_ptr<ShellPort> shell,
                         std::shared_ptr<SharedState> shared, std::shared_ptr<SupervisorDeps> deps) {
  auto watchdog = std::make_shared<PageWatchdog>(std::move(shared), std::move(shell), std::move(deps));
  asio::co_spawn(
      asio::make_strand(executor), [watchdog]() -> asio::awaitable<void> { co_await watchdog->run(); },
      asio::detached);
}

asio::awaitable<void> restart_app(ShellPort& shell, SupervisorDeps& deps) {
  deps.log("reinício pedido pelo servidor (nova versão do sistema)");
  // Neither step may keep the client from restarting; the next run decides the route afresh.
  try {
    (void)co_await deps.call(Request::tunnel_down());
  } catch (const std::exception&) {
  }
  try {
    (void)co_await shell.clear_browsing_data();
  } catch (const std::exception&) {
  }
  shell.restart();
}

}  // namespace tavo
