// The supervisor's cycle: facts, direct probe, decision table, window follow-up, heartbeat, wait.
#include "app/src/connection/supervisor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

#include "app/src/connection/tunnel.h"
#include "app/src/connection/watchdog.h"
#include "app/src/core/url.h"
#include "app/src/device/vault.h"
#include "common/text.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto DIRECT_PROBE_TIMEOUT = 3s;
constexpr auto VERIFY_PROBE_TIMEOUT = 2s;
constexpr auto CLOUD_PROBE_TIMEOUT = 4s;
constexpr auto VERIFY_DEADLINE = 8s;
constexpr auto VERIFY_PAUSE = 1s;
constexpr auto HEARTBEAT_EVERY = 60s;
constexpr auto CONFIG_EVERY = 3600s;
constexpr auto BACK_TO_STATUS_PAGE_AFTER = 25s;
constexpr auto WAIT_TICK = 3s;
// Time beyond the planned wait that means the machine slept or the task stalled.
constexpr auto GAP_RESET = 60s;

constexpr std::string_view CONNECTED_OFFICE = "Conectado pela rede da empresa.";
constexpr std::string_view CONNECTED_TUNNEL = "Conectado pelo túnel Varnel Tavo.";
constexpr std::string_view CONNECTED = "Conectado.";
constexpr std::string_view CONNECTED_CLOUD = "Conectado pela nuvem (sem VPN).";

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erro desconhecido";
  }
}

// Whether the vault still holds `token`. Call with the enrollment lock held, so that the answer
// stays true until the caller's write or wipe is done.
asio::awaitable<bool> vault_token_is_locked(SupervisorDeps& deps, std::string_view token) {
  auto stored = co_await deps.vault_get(std::string(DEVICE_TOKEN));
  const SecretString held(stored.value_or(""));
  co_return !token.empty() && held.view() == token;
}

}  // namespace

void publish_status(SharedState& shared, ShellPort& shell) {
  const ConnStatus copy = shared.status.update([](ConnStatus& s) { s.checked_at_ms = now_unix_ms(); });
  // The shell swallows a missing tray icon and pages that cannot take the event.
  shell.emit("conn-state", copy.to_json());
  shell.set_tray_tooltip(std::string(tray_tooltip(copy.state)));
  shell.set_tray_state(std::string(conn_state_text(copy.state)));
}

asio::awaitable<bool> revoke_device(SharedState& shared, ShellPort& shell, SupervisorDeps& deps,
                                    std::string_view token, std::string_view reason) {
  {
    auto held = co_await deps.enrollment_lock().lock();
    if (!co_await vault_token_is_locked(deps, token)) co_return false;
    deps.log("dispositivo removido: " + std::string(reason));
    co_await deps.vault_clear_device();
  }
  // Outside the lock: the helper may take its time, and enrolling again must not wait for it.
  (void)co_await deps.call(Request::tunnel_down());
  shared.status.update([](ConnStatus& s) {
    s.enrolled = false;
    s.device_name.clear();
  });
  publish_status(shared, shell);
  // Not only the status page's footer: the user learns why access from outside stopped.
  shell.notice(std::string(REVOKED_NOTICE_TITLE), std::string(REVOKED_NOTICE_BODY));
  co_return true;
}

std::chrono::seconds supervisor_wait(ConnState state, std::uint32_t failure_count) {
  if (is_connected_state(state)) return 15s;
  // The first failure waits 5 s; each further one doubles it up to the cap.
  const std::uint32_t doublings = std::min<std::uint32_t>(failure_count == 0 ? 0 : failure_count - 1, 4);
  return std::min<std::chrono::seconds>(5s * (1u << doublings), 60s);
}

Supervisor::Supervisor(std::shared_ptr<SharedState> shared, std::shared_ptr<ShellPort> shell,
                       std::shared_ptr<SupervisorDeps> deps)
    : shared_(std::move(shared)), shell_(std::move(shell)), deps_(std::move(deps)) {}

template <typename Edit>
void Supervisor::set_status(Edit&& edit) {
  shared_->status.update(std::forward<Edit>(edit));
  publish_status(*shared_, *shell_);
}

void Supervisor::set_route(ConnState state, std::string detail, std::optional<std::string> url) {
  ConnState before = state;
  set_status([&](ConnStatus& s) {
    before = s.state;
    s.state = state;
    s.detail = std::move(detail);
    if (url) s.url = std::move(*url);
  });
  // One line per change, so a log read later tells the routes taken in their order.
  if (before != state)
    deps_->log("estado da conexão: " + std::string(conn_state_text(state)) +
               " (antes: " + std::string(conn_state_text(before)) + ")");
}

void Supervisor::route_works(bool reset_silent_count) {
  failure_count_ = 0;
  if (reset_silent_count) tunnel_silent_count_ = 0;
  no_access_since_.reset();
  raw_failure_logged_.clear();
}

std::string Supervisor::failure_message(const ConnError& error) {
  if (!error.raw.empty() && error.raw != raw_failure_logged_) {
    raw_failure_logged_ = error.raw;
    deps_->log("falha de conexão com o servidor: " + error.raw);
  }
  return conn_error_message(error);
}

asio::awaitable<void> Supervisor::stop_tunnel() {
  // The outcome does not matter: the next cycle looks at the tunnel afresh.
  (void)co_await deps_->call(Request::tunnel_down());
}

asio::awaitable<void> Supervisor::run() {
  for (;;) {
    for (const bool waiting : {false, true}) {
      std::exception_ptr failure;
      try {
        if (waiting) {
          co_await wait();
        } else {
          co_await cycle();
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) continue;
      // Never stop: the next cycle is the retry. A failed wait still pauses before it.
      deps_->log("erro no supervisor de conexão: " + error_text(failure));
      if (waiting) co_await deps_->sleep(WAIT_TICK);
    }
  }
}

asio::awaitable<void> Supervisor::cycle() {
  SupervisorDeps& deps = *deps_;

  // A gap far beyond the planned wait: the machine slept, so earlier failures say little.
  if (wait_began_ && deps.now() - *wait_began_ > planned_wait_ + GAP_RESET) failure_count_ = 0;

  // A new network: earlier failures say nothing about it.
  const auto addresses = deps.local_ipv4_addresses();
  if (std::string signature = deps.network_signature(addresses); signature != saved_signature_) {
    failure_count_ = 0;
    saved_signature_ = std::move(signature);
  }

  // The direct probe needs none of the facts: it runs while they are gathered, so a slow
  // credential store or helper does not hold back the decision (the first one above all).
  bool tunnel_stopped = false;
  auto gathering = gather_facts(addresses, tunnel_stopped);
  auto probing = deps.probe_server(DIRECT_PROBE_TIMEOUT);
  auto [facts, direct] = co_await (std::move(gathering) && std::move(probing));
  // That probe may have gone through the tunnel just stopped: the answer must be without it.
  if (tunnel_stopped) direct = co_await deps.probe_server(DIRECT_PROBE_TIMEOUT);
  co_await decide(facts, direct);

  co_await follow_with_window();
  co_await heartbeat_and_config(facts);
}

asio::awaitable<Supervisor::Facts> Supervisor::gather_facts(std::vector<Ipv4> addresses,
                                                            bool& tunnel_stopped) {
  SupervisorDeps& deps = *deps_;
  // In this order; a helper that does not answer cannot report a tunnel.
  Facts facts;
  facts.in_office = co_await deps.probe_in_office(std::move(addresses));
  facts.enrolled = co_await deps.is_enrolled();
  facts.helper = co_await deps.helper_available();
  if (facts.helper) facts.tunnel = co_await deps.tunnel_running();
  // A tunnel without an enrolled device (forgotten or revoked while it ran) must not stay up.
  if (facts.tunnel && !facts.enrolled) {
    co_await stop_tunnel();
    deps.log("túnel ligado sem matrícula: túnel desligado");
    facts.tunnel = false;
    tunnel_stopped = true;
  }

  // Pages see the facts at once; state, detail and address stay until the decision.
  set_status([&](ConnStatus& s) {
    s.enrolled = facts.enrolled;
    s.helper = facts.helper;
    s.in_office = facts.in_office;
  });
  co_return facts;
}

asio::awaitable<void> Supervisor::decide(const Facts& facts, const DirectProbe& direct) {
  const Policy& policy = shared_->policy;
  const std::string server_url = system_url(policy, ConnState::Direto);

  if (direct) {
    route_works(true);
    if (facts.tunnel && facts.in_office) {
      co_await stop_tunnel();
      deps_->log("rede interna detectada: túnel desligado");
      set_route(ConnState::Direto, std::string(CONNECTED_OFFICE), server_url);
    } else if (facts.tunnel) {
      set_route(ConnState::Tunel, std::string(CONNECTED_TUNNEL), server_url);
    } else {
      set_route(ConnState::Direto, std::string(CONNECTED), server_url);
    }
    co_return;
  }

  if (facts.tunnel && facts.in_office) {
    co_await stop_tunnel();
    deps_->log("rede da empresa com túnel sem resposta: túnel desligado, usando a rede local");
    route_works(true);
    set_route(ConnState::Conectando, "Rede da empresa detectada: usando o acesso direto.", std::nullopt);
    co_return;
  }

  bool cloud = false;
  if (policy.enable_cloud) cloud = (co_await deps_->probe_cloud(CLOUD_PROBE_TIMEOUT)).has_value();
  if (facts.tunnel) {
    if (!cloud) {
      co_await silent_tunnel(direct);
      co_return;
    }
    co_await stop_tunnel();
    deps_->log("túnel sem resposta e nuvem disponível: túnel desligado, usando a nuvem");
    route_works(true);
  } else {
    if (!cloud) {
      co_await no_route(facts, direct);
      co_return;
    }
    route_works(false);
  }
  set_route(ConnState::Nuvem, std::string(CONNECTED_CLOUD), system_url(policy, ConnState::Nuvem));
}

asio::awaitable<void> Supervisor::silent_tunnel(const DirectProbe& direct) {
  if (++tunnel_silent_count_ >= 3) {
    tunnel_silent_count_ = 0;
    deps_->log("túnel sem resposta: reconfigurando");
    (void)co_await deps_->bring_up_tunnel(false);
  }
  ++failure_count_;
  set_route(ConnState::SemAcesso,
            join_sentences("Túnel ativo, mas o servidor não respondeu.", failure_message(direct.error())),
            std::nullopt);
}

asio::awaitable<void> Supervisor::no_route(const Facts& facts, const DirectProbe& direct) {
  const Policy& policy = shared_->policy;
  std::string_view reason;
  if (!policy.enable_tunnel) {
    reason = policy.enable_cloud ? "Sem acesso pela nuvem e pela rede da empresa. Verifique a internet."
                                 : "O túnel está desativado pela política da TI.";
  } else if (!facts.enrolled) {
    reason = "Abra o sistema uma vez dentro da rede da empresa para liberar o acesso de fora.";
  } else if (facts.helper && !facts.in_office) {
    co_await tunnel_attempt();
    co_return;
  } else if (!facts.helper) {
    reason = "O serviço auxiliar do Varnel Tavo não está em execução (reinstale o programa).";
  }
  ++failure_count_;
  set_route(ConnState::SemAcesso, join_sentences(failure_message(direct.error()), reason), std::nullopt);
}

asio::awaitable<void> Supervisor::tunnel_attempt() {
  set_route(ConnState::Sondando, "Sem acesso direto. Ligando o túnel Varnel Tavo…", std::nullopt);
  // The token the bring-up will use, so that a refusal revokes only that enrollment.
  auto stored = co_await deps_->vault_get(std::string(DEVICE_TOKEN));
  const SecretString token(stored.value_or(""));
  const auto up = co_await deps_->bring_up_tunnel(true);
  if (!up) {
    if (up.error() == TUNNEL_REVOKED) {
      // The state stays "sondando" until the next cycle looks again.
      co_await revoke_device(*shared_, *shell_, *deps_, token.view(), REVOKED_REASON);
      co_return;
    }
    ++failure_count_;
    // The helper's failure may carry the tunnel tool's own output: that is for the log.
    const SplitMessage message = split_tool_output(up.error());
    if (!message.output.empty()) deps_->log("falha ao ligar o túnel: " + message.output);
    set_route(ConnState::SemAcesso, "Não foi possível ligar o túnel: " + message.shown, std::nullopt);
    co_return;
  }

  // The helper only accepted the request; the server must answer through the tunnel.
  const auto deadline = deps_->now() + VERIFY_DEADLINE;
  DirectProbe probe = co_await deps_->probe_server(VERIFY_PROBE_TIMEOUT);
  while (!probe && deps_->now() < deadline) {
    co_await deps_->sleep(VERIFY_PAUSE);
    probe = co_await deps_->probe_server(VERIFY_PROBE_TIMEOUT);
  }
  if (!probe) {
    ++failure_count_;
    set_route(ConnState::SemAcesso,
              join_sentences(join_sentences("O túnel subiu, mas o servidor não respondeu.",
                                            failure_message(probe.error())),
                             "(UDP 51822 pode estar bloqueado nesta rede.)"),
              std::nullopt);
    co_return;
  }
  route_works(false);
  set_route(ConnState::Tunel, std::string(CONNECTED_TUNNEL), std::nullopt);
}

asio::awaitable<void> Supervisor::follow_with_window() {
  const Policy& policy = shared_->policy;
  const ConnState state = shared_->status.get().state;
  const std::string server_host = text::ascii_lower(policy.server_host);

  if (state == ConnState::Nuvem) {
    // The telephony page still comes from the internal server: open the cloud copy instead.
    const auto current = co_await shell_->main_window_url();
    if (!current || url_host(*current) != server_host) co_return;
    const std::string target = system_url(policy, ConnState::Nuvem);
    if (!parse_absolute_url(target)) co_return;
    deps_->log("rede da empresa indisponível: abrindo o sistema pela nuvem");
    if (co_await shell_->navigate_main_window(target)) page_opened(*shared_, deps_->now());
    co_return;
  }

  if (state != ConnState::SemAcesso) co_return;
  const auto now = deps_->now();
  if (!no_access_since_) no_access_since_ = now;
  if (now - *no_access_since_ <= BACK_TO_STATUS_PAGE_AFTER) co_return;
  const auto home = shared_->home_url.get();
  if (!home) co_return;
  // An unreadable address leaves the window alone.
  const auto current = co_await shell_->main_window_url();
  if (!current) co_return;
  const auto host = url_host(*current);
  if (!host || (*host != server_host && *host != base_host(policy.cloud_url))) co_return;
  // The status page never reports alive: the watchdog waits for the telephony page to report again.
  if (co_await shell_->navigate_main_window(*home)) status_page_opened(*shared_);
}

asio::awaitable<void> Supervisor::heartbeat_and_config(const Facts& facts) {
  if (!facts.enrolled) co_return;
  const ConnState state = shared_->status.get().state;
  if (state != ConnState::Direto && state != ConnState::Tunel) co_return;
  const bool beat_due = !last_heartbeat_ || deps_->now() - *last_heartbeat_ > HEARTBEAT_EVERY;
  const bool refresh_due = state == ConnState::Direto &&
                           (!last_config_fetch_ || deps_->now() - *last_config_fetch_ > CONFIG_EVERY);
  // The store is asked for the token only when it is about to be sent.
  if (!beat_due && !refresh_due) co_return;
  auto stored = co_await deps_->vault_get(std::string(DEVICE_TOKEN));
  if (!stored) co_return;
  const SecretString token(std::move(*stored));

  if (beat_due) {
    last_heartbeat_ = deps_->now();
    std::string route(conn_state_text(state));
    const auto beat = co_await deps_->send_heartbeat(token.str(), std::move(route));
    if (beat.kind == beat.Done) {
      set_status([&](ConnStatus& s) {
        s.update_required = beat.value.update_required;
        s.min_version = beat.value.min_version;
      });
    } else if (beat.kind == beat.Revoked) {
      // The token is gone; asking for the configuration with it would only be refused again.
      co_await revoke_device(*shared_, *shell_, *deps_, token.view(), REVOKED_REASON);
      co_return;
    }
  }

  if (!refresh_due) co_return;
  last_config_fetch_ = deps_->now();
  const auto config = co_await deps_->fetch_config(token.str());
  if (config.kind == config.Done) {
    // A configuration fetched for an older enrollment must not replace the newer one's.
    auto held = co_await deps_->enrollment_lock().lock();
    if (co_await vault_token_is_locked(*deps_, token.view()))
      (void)co_await deps_->vault_set(std::string(TUNNEL_CONFIG), write_device_config(config.value));
  } else if (config.kind == config.Revoked) {
    co_await revoke_device(*shared_, *shell_, *deps_, token.view(), REVOKED_REASON);
  }
}

asio::awaitable<void> Supervisor::wait() {
  SupervisorDeps& deps = *deps_;
  const auto began = deps.now();
  planned_wait_ = supervisor_wait(shared_->status.get().state, failure_count_);
  wait_began_ = began;
  // The time is looked at only between ticks, so a wait ends at the first tick at or after it.
  while (deps.now() - began < planned_wait_) {
    if (co_await deps.wait_for(shared_->wake, WAIT_TICK)) {
      failure_count_ = 0;
      co_return;
    }
    // A new address: the next cycle starts now, and its network check resets the count.
    if (deps.network_signature(deps.local_ipv4_addresses()) != saved_signature_) co_return;
  }
}

void start_supervisor(const asio::any_io_executor& executor, std::shared_ptr<ShellPort> shell,
                      std::shared_ptr<SharedState> shared, std::shared_ptr<SupervisorDeps> deps) {
  auto supervisor = std::make_shared<Supervisor>(std::move(shared), std::move(shell), std::move(deps));
  // A strand of its own: the cycle waits on two things at once (the facts and the direct probe, a
  // wake and an address change), and those branches must not run, or be cancelled, on two of the
  // run time's threads at the same time.
  asio::co_spawn(
      asio::make_strand(executor), [supervisor]() -> asio::awaitable<void> { co_await supervisor->run(); },
      asio::detached);
}

}  // namespace tavo
