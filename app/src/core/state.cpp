// ConnStatus: initial values, JSON form, tooltips and the system address.
#include "app/src/core/state.h"

namespace tavo {

ConnStatus ConnStatus::initial(const Policy& policy) {
  ConnStatus s;
  s.state = conn::SONDANDO;
  s.detail = "Verificando a conexão…";
  // The direct address stands in until a route is known; system_url gives the same text for every
  // state but NUVEM.
  s.url = "https://" + policy.server_host;
  s.version = CLIENT_VERSION;
  s.tunnel_allowed = policy.enable_tunnel;
  return s;
}

json::Value ConnStatus::to_json() const {
  json::Value v = json::Value::object();
  v["state"] = state;
  v["detail"] = detail;
  v["url"] = url;
  v["enrolled"] = enrolled;
  v["tunnel_allowed"] = tunnel_allowed;
  v["helper"] = helper;
  v["version"] = version;
  v["update_required"] = update_required;
  v["min_version"] = min_version;
  v["device_name"] = device_name;
  v["in_office"] = in_office;
  v["checked_at_ms"] = checked_at_ms;
  return v;
}

// The page watchdog reloads only in these three states; in any other, such as SONDANDO, its tick
// ends early.
bool is_connected_state(std::string_view state) {
  return state == conn::DIRETO || state == conn::TUNEL || state == conn::NUVEM;
}

std::string_view tray_tooltip(std::string_view state) {
  if (state == conn::DIRETO) return "Varnel Tavo — conectado";
  if (state == conn::TUNEL) return "Varnel Tavo — conectado pelo túnel";
  if (state == conn::NUVEM) return "Varnel Tavo — conectado pela nuvem";
  if (state == conn::SEM_ACESSO) return "Varnel Tavo — sem acesso ao servidor";
  // Covers SONDANDO and any state text not matched above.
  return "Varnel Tavo — verificando";
}

std::string system_url(const Policy& policy, std::string_view state) {
  if (state == conn::NUVEM) {
    // A view is trimmed, so the policy's own string stays unchanged. Whatever number of slashes it
    // ends with, the result ends in exactly one: "host/app//" and "host/app" both become
    // "host/app/".
    std::string_view base = policy.cloud_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/";
  }
  return "https://" + policy.server_host;
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a huge time: -1 would become 2^64 - 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tavo
