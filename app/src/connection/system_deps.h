// The supervisor's and the watchdog's world on a real machine: the network, the helper service, the
// credential store, the company's server, the log and monotonic time.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "app/src/connection/address_changes.h"
#include "app/src/connection/api.h"
#include "app/src/connection/netinfo.h"
#include "app/src/connection/supervisor_deps.h"
#include "app/src/core/policy.h"
#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"

namespace tavo {

// Blocking calls (the short adapter list aside) run on `blocking`; the task's thread stays free.
// `target` and `office` point the server calls and the office probe elsewhere in tests.
class SystemSupervisorDeps : public SupervisorDeps {
 public:
  SystemSupervisorDeps(Policy policy, std::shared_ptr<HelperLink> helper, std::shared_ptr<Vault> vault,
                       asio::any_io_executor blocking, ApiTarget target = {},
                       OfficeProbe office = OfficeProbe::company());

  std::vector<Ipv4> local_ipv4_addresses() override;
  std::string network_signature(const std::vector<Ipv4>& addresses) override;
  asio::awaitable<bool> probe_in_office(std::vector<Ipv4> addresses) override;
  asio::awaitable<std::expected<ServerProbe, ConnError>> probe_server(
      std::chrono::milliseconds timeout) override;
  asio::awaitable<std::expected<void, ConnError>> probe_cloud(std::chrono::milliseconds timeout) override;
  asio::awaitable<bool> is_enrolled() override;
  asio::awaitable<std::optional<std::string>> vault_get(std::string entry) override;
  asio::awaitable<std::expected<void, std::string>> vault_set(std::string entry, std::string value) override;
  asio::awaitable<void> vault_clear_device() override;
  rt::TaskMutex& enrollment_lock() override { return enrollment_lock_; }
  asio::awaitable<bool> helper_available() override;
  asio::awaitable<bool> tunnel_running() override;
  asio::awaitable<std::expected<Response, std::string>> call(Request request) override;
  asio::awaitable<std::expected<void, std::string>> bring_up_tunnel(bool refresh_first) override;
  asio::awaitable<ApiOutcome<HeartbeatReply>> send_heartbeat(std::string token, std::string route) override;
  asio::awaitable<ApiOutcome<DeviceConfig>> fetch_config(std::string token) override;
  void log(std::string_view message) override;
  Clock::time_point now() override;
  asio::awaitable<void> sleep(Clock::duration duration) override;
  asio::awaitable<bool> wait_for(rt::Notifier& wake, Clock::duration timeout) override;

 private:
  Policy policy_;
  std::shared_ptr<HelperLink> helper_;
  std::shared_ptr<Vault> vault_;
  asio::any_io_executor blocking_;
  ApiTarget target_;
  OfficeProbe office_;
  // The lock's channel belongs to a context of its own (never run: waiters resume on their own
  // executors), which lives exactly as long as the lock. On the blocking pool it would outlive the
  // pool when the run time destroys the supervisor's frame at exit, and hang there.
  asio::io_context lock_context_;
  rt::TaskMutex enrollment_lock_;
  // Address changes cut a wait short; the watch starts with the first wait, on its executor.
  bool watch_started_ = false;
  std::shared_ptr<rt::Notifier> address_changed_;
  std::unique_ptr<AddressChanges> address_changes_;
};

}  // namespace tavo
