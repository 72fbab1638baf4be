// What the connection supervisor and the page watchdog need from the world: network facts, probes,
// the helper service, the vault, tunnel bring-up, the server API, the log and the clock. The real
// implementation forwards to those modules; tests put a scripted world and a clock of their own here.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/src/connection/api.h"
#include "app/src/connection/netinfo.h"
#include "common/helper_protocol.h"
#include "common/runtime/notifier.h"
#include "common/runtime/task_mutex.h"

namespace tavo {

class SupervisorDeps {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SupervisorDeps() = default;

  // Network detection.
  virtual std::vector<Ipv4> local_ipv4_addresses() = 0;
  virtual std::string network_signature(const std::vector<Ipv4>& addresses) = 0;
  virtual asio::awaitable<bool> probe_in_office(std::vector<Ipv4> addresses) = 0;
  virtual asio::awaitable<std::expected<ServerProbe, ConnError>> probe_server(
      std::chrono::milliseconds timeout) = 0;
  virtual asio::awaitable<std::expected<void, ConnError>> probe_cloud(std::chrono::milliseconds timeout) = 0;

  // The vault.
  virtual asio::awaitable<bool> is_enrolled() = 0;
  virtual asio::awaitable<std::optional<std::string>> vault_get(std::string entry) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> vault_set(std::string entry,
                                                                      std::string value) = 0;
  // Deletes the enrolled device's entries (token, key, configuration) and keeps a pending key: that
  // one belongs to an enrollment the page has started since, not to the device being revoked.
  virtual asio::awaitable<void> vault_clear_device() = 0;
  // The lock the enrollment commands hold: every vault write or wipe of the supervisor (and of
  // forget_device) happens under it, so none lands inside an enrollment.
  virtual rt::TaskMutex& enrollment_lock() = 0;

  // The helper service. The two questions turn every failure into false.
  virtual asio::awaitable<bool> helper_available() = 0;
  virtual asio::awaitable<bool> tunnel_running() = 0;
  virtual asio::awaitable<std::expected<Response, std::string>> call(Request request) = 0;

  // Tunnel bring-up; fails with "revogado" when the server refused the token.
  virtual asio::awaitable<std::expected<void, std::string>> bring_up_tunnel(bool refresh_first) = 0;

  // The server API.
  virtual asio::awaitable<ApiOutcome<HeartbeatReply>> send_heartbeat(std::string token,
                                                                     std::string route) = 0;
  virtual asio::awaitable<ApiOutcome<DeviceConfig>> fetch_config(std::string token) = 0;

  // The client's log.
  virtual void log(std::string_view message) = 0;

  // Monotonic time (`monotonic_now` in the real world: it goes on while the machine sleeps) and waits.
  virtual Clock::time_point now() = 0;
  virtual asio::awaitable<void> sleep(Clock::duration duration) = 0;
  // True when `wake` delivered a permit (consumed) before `timeout` passed.
  virtual asio::awaitable<bool> wait_for(rt::Notifier& wake, Clock::duration timeout) = 0;
};

}  // namespace tavo
