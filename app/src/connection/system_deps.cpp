// The real world behind SupervisorDeps: each call forwards to its module, blocking ones on the pool.
// Lambdas handed to run_blocking capture only references: GCC 12 destroys temporaries with
// non-trivial destructors inside a co_await expression twice.
#include "app/src/connection/system_deps.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/src/connection/tunnel.h"
#include "app/src/core/monotonic.h"
#include "common/logs.h"
#include "common/runtime/blocking.h"

namespace tavo {

// Carries out the supervisor's requests against the machine, the vault, the helper and the server.
// Probes, vault access and API calls run as jobs on `blocking_` while the calling coroutine is
// suspended; helper requests are awaited directly, and address reads, the log and the clock run on
// the caller's thread. Policy and target are kept here and passed to the server calls. One
// enrollment lock serves both the supervisor and tunnel bring-up; it is built on the executor of
// `lock_context_`, which must therefore be constructed before it.
SystemSupervisorDeps::SystemSupervisorDeps(Policy policy, std::shared_ptr<HelperLink> helper,
                                           std::shared_ptr<Vault> vault, asio::any_io_executor blocking,
                                           ApiTarget target, OfficeProbe office)
    : policy_(std::move(policy)),
      helper_(std::move(helper)),
      vault_(std::move(vault)),
      blocking_(std::move(blocking)),
      target_(std::move(target)),
      office_(std::move(office)),
      enrollment_lock_(lock_context_.get_executor()) {}

// The `tavo::` prefix is needed here and in the forwards below: without it the name would resolve
// to this member, which would call itself.
std::vector<Ipv4> SystemSupervisorDeps::local_ipv4_addresses() { return tavo::local_ipv4_addresses(); }

std::string SystemSupervisorDeps::network_signature(const std::vector<Ipv4>& addresses) {
  return tavo::network_signature(addresses);
}

asio::awaitable<bool> SystemSupervisorDeps::probe_in_office(std::vector<Ipv4> addresses) {
  // `addresses` is a by-value parameter, so it lives in this coroutine's frame and stays valid for
  // the job while the coroutine is suspended on it.
  co_return co_await rt::run_blocking(
      blocking_, [this, &addresses] { return tavo::probe_in_office(addresses, office_); });
}

asio::awaitable<std::expected<ServerProbe, ConnError>> SystemSupervisorDeps::probe_server(
    std::chrono::milliseconds timeout) {
  co_return co_await rt::run_blocking(
      blocking_, [this, &timeout] { return tavo::probe_server(policy_, timeout, target_); });
}

asio::awaitable<std::expected<void, ConnError>> SystemSupervisorDeps::probe_cloud(
    std::chrono::milliseconds timeout) {
  co_return co_await rt::run_blocking(
      blocking_, [this, &timeout] { return tavo::probe_cloud(policy_, timeout, target_); });
}

asio::awaitable<bool> SystemSupervisorDeps::is_enrolled() {
  co_return co_await rt::run_blocking(blocking_, [this] { return tavo::is_enrolled(*vault_); });
}

asio::awaitable<std::optional<std::string>> SystemSupervisorDeps::vault_get(std::string entry) {
  co_return co_await rt::run_blocking(blocking_, [this, &entry] { return tavo::vault_get(*vault_, entry); });
}

// Takes no lock itself: the caller must already hold `enrollment_lock()` and have checked that the
// vault still holds its token.
asio::awaitable<std::expected<void, std::string>> SystemSupervisorDeps::vault_set(std::string entry,
                                                                                  std::string value) {
  co_return co_await rt::run_blocking(
      blocking_, [this, &entry, &value] { return tavo::vault_set(*vault_, entry, value); });
}

asio::awaitable<void> SystemSupervisorDeps::vault_clear_device() {
  co_await rt::run_blocking(blocking_, [this] { tavo::vault_clear_device(*vault_); });
}

asio::awaitable<bool> SystemSupervisorDeps::helper_available() {
  co_return co_await tavo::helper_available(*helper_);
}

asio::awaitable<bool> SystemSupervisorDeps::tunnel_running() {
  co_return co_await tavo::tunnel_running(*helper_);
}

asio::awaitable<std::expected<Response, std::string>> SystemSupervisorDeps::call(Request request) {
  co_return co_await helper_->call(std::move(request));
}

asio::awaitable<std::expected<void, std::string>> SystemSupervisorDeps::bring_up_tunnel(bool refresh_first) {
  TunnelContext context{*vault_, *helper_, blocking_, target_};
  // The supervisor calls this without holding the lock and must keep doing so, because the
  // bring-up receives the same lock.
  context.enrollment_lock = &enrollment_lock_;
  co_return co_await tavo::bring_up_tunnel(policy_, refresh_first, std::move(context));
}

asio::awaitable<ApiOutcome<HeartbeatReply>> SystemSupervisorDeps::send_heartbeat(std::string token,
                                                                                 std::string route) {
  auto outcome = co_await rt::run_blocking(
      blocking_, [this, &token, &route] { return tavo::send_heartbeat(policy_, token, route, target_); });
  // Only after the job is done, since it reads `token` by reference. This clears just this call's
  // copy; the supervisor keeps its own for a configuration fetch in the same cycle.
  wipe(token);
  co_return outcome;
}

asio::awaitable<ApiOutcome<DeviceConfig>> SystemSupervisorDeps::fetch_config(std::string token) {
  auto outcome = co_await rt::run_blocking(
      blocking_, [this, &token] { return tavo::fetch_config(policy_, token, target_); });
  wipe(token);
  co_return outcome;
}

void SystemSupervisorDeps::log(std::string_view message) { log_line(message); }

// The supervisor compares these readings across a wait: after a planned 15 s, a reading more than
// 75 s past the start clears its failure count.
SupervisorDeps::Clock::time_point SystemSupervisorDeps::now() { return monotonic_now(); }

asio::awaitable<void> SystemSupervisorDeps::sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SystemSupervisorDeps::wait_for(rt::Notifier& wake, Clock::duration timeout) {
  // Started on the first wait, not in the constructor, because the watch needs the executor of the
  // running coroutine. The flag is set before the attempt, so a watch that could not start is not
  // tried again. The callback shares ownership of the notifier and can still use it if this object
  // goes first.
  if (!watch_started_) {
    watch_started_ = true;
    const auto executor = co_await asio::this_coro::executor;
    address_changed_ = std::make_shared<rt::Notifier>(executor);
    address_changes_ = watch_address_changes(executor, [changed = address_changed_] { changed->notify(); });
  }
  // Without a watch, a change is noticed only when the timeout ends the tick, so up to 3 s late
  // with the supervisor's ticks.
  if (!address_changes_) co_return co_await wake.wait_for(timeout);
  // An address change ends the wait like an early tick: the supervisor then compares the addresses.
  const bool woken = co_await wake.wait_for_either(*address_changed_, timeout);
  // Drops a permit left by an address change; otherwise the next wait would end at once for a
  // change the caller is about to check.
  if (!woken) (void)address_changed_->try_consume();
  co_return woken;
}

}  // namespace tavo
