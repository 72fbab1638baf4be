// The three authenticated calls to the company's server and the formats of their replies.
//
// Every call blocks until its transfer ends (at most its time-out) and shares nothing with other
// calls: coroutines hop onto the blocking pool to call them, and any number may run at once.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/core/policy.h"
#include "app/src/device/device_config.h"
#include "app/src/http/http_client.h"

namespace tavo {

inline constexpr std::chrono::milliseconds API_CALL_TIMEOUT{6000};

struct ConfigReply {
  DeviceConfig config{};
};
[[nodiscard]] std::expected<ConfigReply, std::string> parse_config_reply(std::string_view text);

struct HeartbeatReply {
  std::string status{};
  bool update_required = false;
  std::string min_version{};

  bool operator==(const HeartbeatReply&) const = default;
};
[[nodiscard]] std::expected<HeartbeatReply, std::string> parse_heartbeat_reply(std::string_view text);

// {"endpoint":"","path":route,"version":CLIENT_VERSION}, members in this order.
[[nodiscard]] std::string heartbeat_body(std::string_view route);

// Outcome of an authenticated call: Done with the reply, Revoked (401 or 403: the server no longer
// knows the token), or Failed with a one-line text ("HTTP 500", a transport or decoding failure).
template <typename T>
struct ApiOutcome {
  enum Kind { Done, Revoked, Failed };
  Kind kind = Failed;
  T value{};            // when Done
  std::string error{};  // when Failed

  static ApiOutcome done(T v) { return {Done, std::move(v), {}}; }
  static ApiOutcome revoked() { return {Revoked, {}, {}}; }
  static ApiOutcome failed(std::string text) { return {Failed, {}, std::move(text)}; }
};

// GET /api/client/config with the device token (6 s).
[[nodiscard]] ApiOutcome<DeviceConfig> fetch_config(const Policy& policy, std::string_view token,
                                                    const ApiTarget& target = {});
// POST /api/client/heartbeat with the route ("direto" or "tunel") (6 s).
[[nodiscard]] ApiOutcome<HeartbeatReply> send_heartbeat(const Policy& policy, std::string_view token,
                                                        std::string_view route, const ApiTarget& target = {});
// DELETE /api/client/device (6 s); the reply and any failure are ignored.
void delete_device(const Policy& policy, std::string_view token, const ApiTarget& target = {});

}  // namespace tavo
