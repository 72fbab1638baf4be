// The connection states' texts; ConnStatus: initial values, JSON form, tooltips and the system address.
#include "app/src/core/state.h"

namespace tavo {

// Maps each connection state to its fixed text, its tooltip and the address to open, and builds
// the status record and its JSON. The switches have no default label, so a compiler can warn when
// a new state is not handled; the return after each one covers values outside the enum. The JSON
// takes its state text from conn_state_text, so both stay the same.
std::string_view conn_state_text(ConnState state) {
  switch (state) {
    case ConnState::Sondando:
      return "sondando";
    case ConnState::Direto:
      return "direto";
    case ConnState::Tunel:
      return "tunel";
    case ConnState::Nuvem:
      return "nuvem";
    case ConnState::SemAcesso:
      return "sem-acesso";
    case ConnState::Conectando:
      return "conectando";
  }
  return "sondando";  // not reached: the switch names every state
}

ConnStatus ConnStatus::initial(const Policy& policy) {
  ConnStatus s;
  s.state = ConnState::Sondando;
  s.detail = "Verificando a conexão…";
  // The same address system_url gives for every state but Nuvem, so the record holds a usable one
  // before the first decision.
  s.url = "https://" + policy.server_host;
  s.version = CLIENT_VERSION;
  s.tunnel_allowed = policy.enable_tunnel;
  return s;
}

// Insert new members with care: the order of these assignments is the order pages rely on.
json::Value ConnStatus::to_json() const {
  json::Value v = json::Value::object();
  v["state"] = std::string(conn_state_text(state));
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

// Conectando counts as not connected: only a state with a working route returns true.
bool is_connected_state(ConnState state) {
  switch (state) {
    case ConnState::Direto:
    case ConnState::Tunel:
    case ConnState::Nuvem:
      return true;
    case ConnState::Sondando:
    case ConnState::SemAcesso:
    case ConnState::Conectando:
      return false;
  }
  return false;
}

std::string_view tray_tooltip(ConnState state) {
  switch (state) {
    case ConnState::Direto:
      return "Varnel Tavo — conectado";
    case ConnState::Tunel:
      return "Varnel Tavo — conectado pelo túnel";
    case ConnState::Nuvem:
      return "Varnel Tavo — conectado pela nuvem";
    case ConnState::SemAcesso:
      return "Varnel Tavo — sem acesso ao servidor";
    case ConnState::Sondando:
    case ConnState::Conectando:
      return "Varnel Tavo — verificando";
  }
  return "Varnel Tavo — verificando";
}

std::string system_url(const Policy& policy, ConnState state) {
  if (state == ConnState::Nuvem) {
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
  // Without the check, a negative count would wrap to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tavo
