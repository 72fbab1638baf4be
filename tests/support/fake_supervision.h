// Test support: a scripted world for the supervisor and the watchdog (network, helper, vault, server)
// with a clock the test moves, and a shell that records what the tasks asked of it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "app/src/connection/supervisor_deps.h"
#include "app/src/core/shell_port.h"
#include "tests/support/run_task.h"

namespace tavo::test {

using namespace std::chrono_literals;

inline constexpr std::string_view NO_RESPONSE = "O servidor não respondeu (sem rota ou porta bloqueada).";
inline constexpr std::string_view REFUSED = "A conexão foi recusada pelo servidor ou por um firewall.";

// A probe's answer in a script: success, or a failure of some class.
struct Answer {
  std::optional<ConnError> error;
  operator std::expected<ServerProbe, ConnError>() const {  // NOLINT: scripts read better without casts
    if (error) return std::unexpected(*error);
    return ServerProbe{};
  }
  operator std::expected<void, ConnError>() const {  // NOLINT
    if (error) return std::unexpected(*error);
    return {};
  }
};

// Virtual time: sleeps and waits return at once after moving it; events scheduled at a time run
// when the clock passes it, before the waiter looks at `wake` again.
class FakeClock {
 public:
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] Clock::time_point now() const { return now_; }
  [[nodiscard]] Clock::duration elapsed() const { return now_ - start_; }
  void at(Clock::duration since_start, std::function<void()> event) {
    events_.emplace(start_ + since_start, std::move(event));
  }
  void after(Clock::duration delay, std::function<void()> event) {
    events_.emplace(now_ + delay, std::move(event));
  }
  // Time passing inside an operation or while the machine is suspended.
  void advance(Clock::duration d) { run_until(now_ + d, nullptr); }

  // Moves to `target`, running due events; stops early (true) when `woken` says so after an event.
  bool run_until(Clock::time_point target, const std::function<bool()>& woken) {
    while (!events_.empty() && events_.begin()->first <= target) {
      auto node = events_.extract(events_.begin());
      now_ = std::max(now_, node.key());
      node.mapped()();
      if (woken && woken()) return true;
    }
    now_ = std::max(now_, target);
    return false;
  }

 private:
  Clock::time_point start_ = Clock::time_point{} + 1000h;
  Clock::time_point now_ = start_;
  std::multimap<Clock::time_point, std::function<void()>> events_;
};

struct RecordedHeartbeat {
  std::chrono::steady_clock::duration at;
  std::string token;
  std::string route;
};

class FakeDeps : public SupervisorDeps {
 public:
  FakeClock clock;
  // The enrollment lock; a test holds it (try_lock) to stand for a running enrollment command.
  asio::io_context lock_context;
  rt::TaskMutex lock{lock_context.get_executor()};

  // The world.
  std::vector<Ipv4> addresses{asio::ip::make_address_v4("192.168.1.20")};
  bool in_office = false;
  std::map<std::string, std::string, std::less<>> vault;
  bool helper_up = true;
  bool tunnel_up = false;
  // Time a direct probe takes, so cycles are not instantaneous.
  Clock::duration probe_cost = 0s;
  std::function<Answer()> server = [] { return fails(ConnError::NoResponse); };
  std::function<Answer()> cloud = [] { return fails(ConnError::NoResponse); };
  std::function<std::expected<void, std::string>(bool)> bring_up =
      [this](bool) -> std::expected<void, std::string> {
    tunnel_up = true;
    return {};
  };
  std::function<ApiOutcome<HeartbeatReply>()> heartbeat = [] { return ApiOutcome<HeartbeatReply>::done({}); };
  std::function<ApiOutcome<DeviceConfig>()> config = [] {
    return ApiOutcome<DeviceConfig>::done(device_config(2));
  };

  // What happened.
  std::size_t vault_reads = 0;             // vault_get calls
  std::vector<std::string> logs;           // every line but the route changes
  std::vector<std::string> route_changes;  // "estado da conexão: ..." lines, in order
  std::vector<RequestKind> calls;
  std::vector<bool> bring_ups;  // the refresh-first flag of each
  std::vector<std::chrono::milliseconds> server_probes;
  std::vector<Clock::duration> cycle_starts;  // when each in-office probe ran
  std::vector<RecordedHeartbeat> heartbeats;
  std::vector<Clock::duration> config_fetches;

  void enroll() {
    vault["device_token"] = "token-de-teste-0123456789";
    vault["wg_private_key"] = "cHJpdmF0ZS1rZXktZGUtdGVzdGUtMzItYnl0ZXMhIQ==";
    vault["tunnel_config"] = write_device_config(device_config(1));
  }
  static Answer ok() { return {}; }
  static Answer fails(ConnError::Kind kind) { return {ConnError{kind, ""}}; }
  // A tunnel configuration told apart by its address.
  static DeviceConfig device_config(int n) {
    return DeviceConfig{.address = "10.77.0." + std::to_string(n) + "/32",
                        .server_public_key = "c2Vydmlkb3ItY2hhdmUtcHVibGljYS0zMi1ieXRlcyE=",
                        .endpoints = {"127.0.0.1:51822"},
                        .allowed_ips = {"10.40.8.20/32"}};
  }

  std::vector<Ipv4> local_ipv4_addresses() override { return addresses; }
  std::string network_signature(const std::vector<Ipv4>& list) override {
    return tavo::network_signature(list);
  }
  asio::awaitable<bool> probe_in_office(std::vector<Ipv4>) override {
    cycle_starts.push_back(clock.elapsed());
    co_return in_office;
  }
  asio::awaitable<std::expected<ServerProbe, ConnError>> probe_server(
      std::chrono::milliseconds timeout) override {
    server_probes.push_back(timeout);
    clock.advance(probe_cost);
    co_return server();
  }
  asio::awaitable<std::expected<void, ConnError>> probe_cloud(std::chrono::milliseconds) override {
    co_return cloud();
  }

  asio::awaitable<bool> is_enrolled() override {
    co_return vault.contains("device_token") && vault.contains("wg_private_key");
  }
  asio::awaitable<std::optional<std::string>> vault_get(std::string entry) override {
    ++vault_reads;
    const auto it = vault.find(entry);
    co_return it == vault.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  asio::awaitable<std::expected<void, std::string>> vault_set(std::string entry, std::string value) override {
    vault[entry] = std::move(value);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> vault_clear_device() override {
    for (const char* entry : {"device_token", "wg_private_key", "tunnel_config"}) vault.erase(entry);
    co_return;
  }
  rt::TaskMutex& enrollment_lock() override { return lock; }

  asio::awaitable<bool> helper_available() override { co_return helper_up; }
  asio::awaitable<bool> tunnel_running() override { co_return helper_up&& tunnel_up; }
  asio::awaitable<std::expected<Response, std::string>> call(Request request) override {
    calls.push_back(request.kind);
    if (!helper_up)
      co_return std::unexpected(std::string("serviço auxiliar indisponível (arquivo não encontrado)"));
    if (request.kind == RequestKind::TunnelDown) tunnel_up = false;
    co_return Response::success("ok");
  }
  asio::awaitable<std::expected<void, std::string>> bring_up_tunnel(bool refresh_first) override {
    bring_ups.push_back(refresh_first);
    co_return bring_up(refresh_first);
  }

  asio::awaitable<ApiOutcome<HeartbeatReply>> send_heartbeat(std::string token, std::string route) override {
    heartbeats.push_back({clock.elapsed(), std::move(token), std::move(route)});
    co_return heartbeat();
  }
  asio::awaitable<ApiOutcome<DeviceConfig>> fetch_config(std::string) override {
    config_fetches.push_back(clock.elapsed());
    co_return config();
  }

  void log(std::string_view message) override {
    (message.starts_with("estado da conexão: ") ? route_changes : logs).emplace_back(message);
  }

  Clock::time_point now() override { return clock.now(); }
  asio::awaitable<void> sleep(Clock::duration d) override {
    clock.advance(d);
    co_return;
  }
  asio::awaitable<bool> wait_for(rt::Notifier& wake, Clock::duration timeout) override {
    if (wake.try_consume()) co_return true;
    co_return clock.run_until(clock.now() + timeout, [&] { return wake.try_consume(); });
  }

  [[nodiscard]] std::size_t count_calls(RequestKind kind) const {
    return static_cast<std::size_t>(std::ranges::count(calls, kind));
  }
  [[nodiscard]] std::size_t count_logs(std::string_view line) const {
    return static_cast<std::size_t>(std::ranges::count(logs, line));
  }
};

class FakeShell final : public ShellPort {
 public:
  std::optional<std::string> window_url;  // none: no main window
  std::vector<std::string> navigations;
  std::vector<json::Value> events;  // "conn-state" payloads
  std::vector<std::string> tooltips;
  std::vector<std::string> tray_states;
  std::vector<std::pair<std::string, std::string>> notices;  // title, body
  std::expected<void, std::string> clear_result;
  int cleared = 0;
  int restarts = 0;

  asio::awaitable<std::optional<std::string>> main_window_url() override { co_return window_url; }
  asio::awaitable<bool> navigate_main_window(std::string url) override {
    if (!window_url) co_return false;
    navigations.push_back(url);
    window_url = std::move(url);
    co_return true;
  }
  void set_tray_tooltip(std::string text) override { tooltips.push_back(std::move(text)); }
  void set_tray_state(std::string state) override { tray_states.push_back(std::move(state)); }
  void notice(std::string title, std::string body) override {
    notices.emplace_back(std::move(title), std::move(body));
  }
  void emit(std::string event, json::Value payload) override {
    if (event == "conn-state") events.push_back(std::move(payload));
  }
  asio::awaitable<std::expected<void, std::string>> clear_browsing_data() override {
    ++cleared;
    co_return clear_result;
  }
  void restart() override { ++restarts; }
};

// Tests run coroutines with run_task (tests/support/run_task.h); the fakes never block, so it
// returns at once.

}  // namespace tavo::test
