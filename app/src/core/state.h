// The client's one shared state, the connection status record and the system address rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/core/policy.h"
#include "common/json.h"
#include "common/runtime/guarded.h"
#include "common/runtime/notifier.h"
#include "tavo/build_config.h"

namespace tavo {

inline constexpr std::string_view CLIENT_VERSION = build::VERSION;

// Connection states. Pages, the log and the server see them only as conn_state_text gives them.
enum class ConnState { Sondando, Direto, Tunel, Nuvem, SemAcesso, Conectando };

// "sondando", "direto", "tunel", "nuvem", "sem-acesso" and "conectando".
[[nodiscard]] std::string_view conn_state_text(ConnState state);

struct ConnStatus {
  ConnState state = ConnState::Sondando;
  std::string detail;
  std::string url;
  bool enrolled = false;
  bool tunnel_allowed = false;
  bool helper = false;
  std::string version;
  bool update_required = false;
  std::string min_version;
  std::string device_name;
  bool in_office = false;
  std::uint64_t checked_at_ms = 0;

  // The status before the first decision.
  static ConnStatus initial(const Policy& policy);
  // Members in the order pages rely on.
  [[nodiscard]] json::Value to_json() const;
  bool operator==(const ConnStatus&) const = default;
};

// "direto", "tunel" and "nuvem".
[[nodiscard]] bool is_connected_state(ConnState state);

// The tray icon's tooltip for a state.
[[nodiscard]] std::string_view tray_tooltip(ConnState state);

// Address of the telephony system for a state: for "nuvem" the cloud address with its trailing
// slashes replaced by one; otherwise "https://" + server_host.
[[nodiscard]] std::string system_url(const Policy& policy, ConnState state);

struct SharedState {
  SharedState(Policy p, const asio::any_io_executor& executor)
      : policy(std::move(p)), status(ConnStatus::initial(policy)), wake(executor) {}

  const Policy policy;  // immutable: read without locking
  rt::Guarded<ConnStatus> status;
  rt::Notifier wake;
  rt::Guarded<std::optional<std::string>> home_url;
  rt::Guarded<std::optional<std::chrono::steady_clock::time_point>> last_page_alive;
};

// Milliseconds since 1970 from the system clock; 0 for a clock set before 1970.
[[nodiscard]] std::uint64_t now_unix_ms();

}  // namespace tavo
