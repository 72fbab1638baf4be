// The connection supervisor: one task that decides again and again how the server can be reached,
// publishes the answer, keeps the device's heartbeat and configuration, and moves the main window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/src/connection/supervisor_deps.h"
#include "app/src/core/shell_port.h"
#include "app/src/core/state.h"

namespace tavo {

// The reason logged when the server no longer knows the device's token.
inline constexpr std::string_view REVOKED_REASON = "revogado pelo servidor";

// Under the status lock stamps `checked_at_ms` and copies the record; then, without the lock,
// emits "conn-state" with the copy and sets the tray tooltip for its state.
void publish_status(SharedState& shared, ShellPort& shell);

// The server refused `token`. Under the enrollment lock, and only while the vault still holds that
// token: logs the reason and deletes the device's entries (a pending key of a newer enrollment
// stays); then stops the tunnel, marks the device as not enrolled and publishes. The state itself
// is left as it is. A device enrolled again since the request began is left alone (false).
inline constexpr std::string_view REVOKED_NOTICE_TITLE = "Acesso de fora da empresa removido";
inline constexpr std::string_view REVOKED_NOTICE_BODY =
    "A TI removeu este computador. Para usar o sistema de fora de novo, abra-o uma vez dentro da rede da "
    "empresa.";

asio::awaitable<bool> revoke_device(SharedState& shared, ShellPort& shell, SupervisorDeps& deps,
                                    std::string_view token, std::string_view reason);

// Waiting time after a cycle: 15 s in a connected state; otherwise 5 s doubling with each failure
// in a row (5, 10, 20, 40, then 60 s).
[[nodiscard]] std::chrono::seconds supervisor_wait(ConnState state, std::uint32_t failure_count);

class Supervisor {
 public:
  using Clock = SupervisorDeps::Clock;
  using DirectProbe = std::expected<ServerProbe, ConnError>;

  Supervisor(std::shared_ptr<SharedState> shared, std::shared_ptr<ShellPort> shell,
             std::shared_ptr<SupervisorDeps> deps);

  // Cycles and waits until the process ends; a failure inside a cycle never ends the loop.
  asio::awaitable<void> run();

  // One cycle, from the gap check to the heartbeat.
  asio::awaitable<void> cycle();
  // The wait after a cycle: in 3 s ticks, cut short by `wake` or by a change of addresses.
  asio::awaitable<void> wait();

  [[nodiscard]] std::uint32_t failure_count_for_test() const { return failure_count_; }
  [[nodiscard]] std::uint32_t tunnel_silent_count_for_test() const { return tunnel_silent_count_; }

 private:
  struct Facts {
    bool in_office = false;
    bool enrolled = false;
    bool helper = false;
    bool tunnel = false;
  };

  template <typename Edit>
  void set_status(Edit&& edit);
  void set_route(ConnState state, std::string detail, std::optional<std::string> url);
  void route_works(bool reset_silent_count);
  asio::awaitable<void> stop_tunnel();
  // The user's message for a failed probe; the library's own words go to the log, once per change.
  std::string failure_message(const ConnError& error);

  // The facts of step 3 and their publication; stops a tunnel left up without an enrollment, and
  // says so in `tunnel_stopped`.
  asio::awaitable<Facts> gather_facts(std::vector<Ipv4> addresses, bool& tunnel_stopped);
  asio::awaitable<void> decide(const Facts& facts, const DirectProbe& direct);
  asio::awaitable<void> silent_tunnel(const DirectProbe& direct);
  asio::awaitable<void> no_route(const Facts& facts, const DirectProbe& direct);
  asio::awaitable<void> tunnel_attempt();
  asio::awaitable<void> follow_with_window();
  asio::awaitable<void> heartbeat_and_config(const Facts& facts);

  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<ShellPort> shell_;
  std::shared_ptr<SupervisorDeps> deps_;

  // The last wait: when it began and how long it was meant to last.
  std::optional<Clock::time_point> wait_began_;
  Clock::duration planned_wait_{};
  std::string saved_signature_;
  std::uint32_t failure_count_ = 0;
  std::uint32_t tunnel_silent_count_ = 0;
  std::optional<Clock::time_point> no_access_since_;
  std::string raw_failure_logged_;
  std::optional<Clock::time_point> last_heartbeat_;
  std::optional<Clock::time_point> last_config_fetch_;
};

// Spawns the supervisor on `executor`; its first cycle starts at once and it never ends.
void start_supervisor(const asio::any_io_executor& executor, std::shared_ptr<ShellPort> shell,
                      std::shared_ptr<SharedState> shared, std::shared_ptr<SupervisorDeps> deps);

}  // namespace tavo
