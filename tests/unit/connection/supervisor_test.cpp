// The connection supervisor driven cycle by cycle in a scripted world with a clock the test moves.
#include "app/src/connection/supervisor.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

#include "tests/support/fake_supervision.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::FakeDeps;
using test::FakeShell;
using test::NO_RESPONSE;
using test::REFUSED;

// The expected addresses as the status shows them. The server's has no trailing slash and the
// cloud's has exactly one, whatever the policy's spelling.
constexpr std::string_view SERVER_URL = "https://tavo.empresa.test";
constexpr std::string_view CLOUD_URL = "https://nuvem.empresa.test/";
constexpr std::string_view HOME_URL = "file:///opt/varnel-tavo/ui/index.html";
constexpr std::string_view NOT_ENROLLED =
    "Abra o sistema uma vez dentro da rede da empresa para liberar o acesso de fora.";

// Both remote routes are enabled here; tests that need fewer switch them off and call reset. The
// two slashes at the end of cloud_url are deliberate: the status must show the address with one,
// as in CLOUD_URL.
Policy test_policy() {
  Policy p = Policy::defaults();
  p.server_host = "tavo.empresa.test";
  p.server_ip = "127.0.0.1";
  p.cloud_url = "https://nuvem.empresa.test//";
  p.enable_tunnel = true;
  p.enable_cloud = true;
  return p;
}

// Holds one supervisor and the scripted world around it. Nothing runs by itself: a test sets the
// answers in deps, calls cycle and wait in turn, and reads the results from shared, shell and
// deps. Time passes only on the clock in deps, so waits of an hour cost nothing.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() { reset(test_policy()); }

  // Builds the whole world anew, so counters, logs, vault and scripted answers from an earlier
  // case are gone. Anything a case sets on deps or shell must therefore come after this call.
  void reset(const Policy& policy) {
    shared = std::make_shared<SharedState>(policy, io.get_executor());
    shell = std::make_shared<FakeShell>();
    deps = std::make_shared<FakeDeps>();
    supervisor = std::make_unique<Supervisor>(shared, shell, deps);
    started = false;
  }

  // Runs one cycle to its end on io. Setting started tells cycles that the next cycle has a wait
  // before it.
  void cycle() {
    test::run_task(io, supervisor->cycle());
    started = true;
  }
  // Returns how far the scripted clock moved during the wait, not real time. The cycle's own cost,
  // such as a slow probe, is not part of it. The cast drops fractions of a second.
  std::chrono::seconds wait() {
    const auto before = deps->clock.now();
    test::run_task(io, supervisor->wait());
    return std::chrono::duration_cast<std::chrono::seconds>(deps->clock.now() - before);
  }
  // Further cycles, each after the wait that the previous one chose; returns those waits.
  std::vector<std::chrono::seconds> cycles(int n) {
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < n; ++i) {
      // The first cycle of a world has no wait before it, so cycles(8) on a new fixture returns
      // seven waits, while a later cycles(2) returns two.
      if (started) waits.push_back(wait());
      cycle();
    }
    return waits;
  }
  ConnStatus status() const { return shared->status.get(); }
  // Puts a known text in the status, so that a test can tell a cycle that wrote the address from
  // one that left it alone.
  void mark_url(std::string url) {
    shared->status.update([&](ConnStatus& s) { s.url = std::move(url); });
  }

  // Declared first because members are destroyed in reverse order: the shared state, which is
  // built with this context's executor, goes before the context does.
  asio::io_context io;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<FakeDeps> deps;
  std::unique_ptr<Supervisor> supervisor;
  bool started = false;
};

// ---- The decision table ----

struct Row {
  const char* name;
  bool server_ok;
  bool tunnel;
  bool in_office;
  // The defaults describe an enrolled machine with a running helper, both routes allowed and a
  // silent cloud. A row names only what differs, besides the three facts above, which have no
  // default.
  bool cloud_ok = false;
  bool enable_cloud = true;
  bool enable_tunnel = true;
  bool enrolled = true;
  bool helper = true;
  std::string_view state;
  std::string detail;
  std::string_view url;  // "marcador" when the row leaves it as it was
  bool tunnel_stopped = false;
  std::string_view log = {};
  std::uint32_t failures = 0;
};

// Runs a single cycle per row from a new world and checks everything it leaves behind: status,
// stopped tunnel, log lines, failure count, probes and published events.
TEST_F(SupervisorTest, DecisionTable_EveryRow) {
  // Shared by the two rows where a running tunnel gets no answer and the cloud cannot help, either
  // because it is silent or because policy disables it.
  const std::string silent = "Túnel ativo, mas o servidor não respondeu. " + std::string(NO_RESPONSE);
  const std::vector<Row> rows = {
      {.name = "entering the office with the tunnel, server answers",
       .server_ok = true,
       .tunnel = true,
       .in_office = true,
       .state = "direto",
       .detail = "Conectado pela rede da empresa.",
       .url = SERVER_URL,
       .tunnel_stopped = true,
       .log = "rede interna detectada: túnel desligado"},
      {.name = "outside through the tunnel",
       .server_ok = true,
       .tunnel = true,
       .in_office = false,
       .state = "tunel",
       .detail = "Conectado pelo túnel Varnel Tavo.",
       .url = SERVER_URL},
      {.name = "direct in the office",
       .server_ok = true,
       .tunnel = false,
       .in_office = true,
       .state = "direto",
       .detail = "Conectado.",
       .url = SERVER_URL},
      {.name = "direct outside",
       .server_ok = true,
       .tunnel = false,
       .in_office = false,
       .state = "direto",
       .detail = "Conectado.",
       .url = SERVER_URL},
      {.name = "entering the office with the tunnel, server silent",
       .server_ok = false,
       .tunnel = true,
       .in_office = true,
       .state = "conectando",
       .detail = "Rede da empresa detectada: usando o acesso direto.",
       .url = "marcador",
       .tunnel_stopped = true,
       .log = "rede da empresa com túnel sem resposta: túnel desligado, usando a rede local"},
      {.name = "silent tunnel, cloud answers",
       .server_ok = false,
       .tunnel = true,
       .in_office = false,
       .cloud_ok = true,
       .state = "nuvem",
       .detail = "Conectado pela nuvem (sem VPN).",
       .url = CLOUD_URL,
       .tunnel_stopped = true,
       .log = "túnel sem resposta e nuvem disponível: túnel desligado, usando a nuvem"},
      {.name = "silent tunnel, cloud silent",
       .server_ok = false,
       .tunnel = true,
       .in_office = false,
       .state = "sem-acesso",
       .detail = silent,
       .url = "marcador",
       .failures = 1},
      {.name = "silent tunnel, cloud disabled",
       .server_ok = false,
       .tunnel = true,
       .in_office = false,
       .cloud_ok = true,
       .enable_cloud = false,
       .state = "sem-acesso",
       .detail = silent,
       .url = "marcador",
       .failures = 1},
      {.name = "no tunnel, cloud answers",
       .server_ok = false,
       .tunnel = false,
       .in_office = false,
       .cloud_ok = true,
       .state = "nuvem",
       .detail = "Conectado pela nuvem (sem VPN).",
       .url = CLOUD_URL},
      {.name = "no tunnel, cloud answers in the office",
       .server_ok = false,
       .tunnel = false,
       .in_office = true,
       .cloud_ok = true,
       .state = "nuvem",
       .detail = "Conectado pela nuvem (sem VPN).",
       .url = CLOUD_URL},
      {.name = "no route: tunnel off by policy, cloud on",
       .server_ok = false,
       .tunnel = false,
       .in_office = false,
       .enable_tunnel = false,
       .state = "sem-acesso",
       .detail =
           std::string(NO_RESPONSE) + " Sem acesso pela nuvem e pela rede da empresa. Verifique a internet.",
       .url = "marcador",
       .failures = 1},
      {.name = "no route: tunnel and cloud off by policy",
       .server_ok = false,
       .tunnel = false,
       .in_office = false,
       .cloud_ok = true,
       .enable_cloud = false,
       .enable_tunnel = false,
       .state = "sem-acesso",
       .detail = std::string(NO_RESPONSE) + " O túnel está desativado pela política da TI.",
       .url = "marcador",
       .failures = 1},
      {.name = "no route: not enrolled",
       .server_ok = false,
       .tunnel = false,
       .in_office = false,
       .enrolled = false,
       .state = "sem-acesso",
       .detail = std::string(NO_RESPONSE) + " " + std::string(NOT_ENROLLED),
       .url = "marcador",
       .failures = 1},
      {.name = "no route: helper not running",
       .server_ok = false,
       .tunnel = false,
       .in_office = false,
       .helper = false,
       .state = "sem-acesso",
       .detail = std::string(NO_RESPONSE) +
                 " O serviço auxiliar do Varnel Tavo não está em execução (reinstale o programa).",
       .url = "marcador",
       .failures = 1},
      {.name = "no route: in the office, helper running, server silent",
       .server_ok = false,
       .tunnel = false,
       .in_office = true,
       .state = "sem-acesso",
       .detail = std::string(NO_RESPONSE),
       .url = "marcador",
       .failures = 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Policy policy = test_policy();
    policy.enable_cloud = row.enable_cloud;
    policy.enable_tunnel = row.enable_tunnel;
    // The policy goes in when the world is built, so it has to be complete before this call.
    reset(policy);
    if (row.enrolled) deps->enroll();
    deps->helper_up = row.helper;
    deps->tunnel_up = row.tunnel;
    deps->in_office = row.in_office;
    // Set after reset, which replaced deps. The answers refer to the current row and are used only
    // by the cycle below.
    deps->server = [&] { return row.server_ok ? FakeDeps::ok() : FakeDeps::fails(ConnError::NoResponse); };
    deps->cloud = [&] { return row.cloud_ok ? FakeDeps::ok() : FakeDeps::fails(ConnError::Refused); };
    // Rows without a working route expect this marker back, which shows that the cycle kept the
    // last address instead of clearing it.
    mark_url("marcador");

    cycle();

    const ConnStatus s = status();
    EXPECT_EQ(conn_state_text(s.state), row.state);
    EXPECT_EQ(s.detail, row.detail);
    EXPECT_EQ(s.url, row.url);
    EXPECT_EQ(s.enrolled, row.enrolled);
    EXPECT_EQ(s.helper, row.helper);
    EXPECT_EQ(s.in_office, row.in_office);
    // The tunnel is stopped when the office network is detected or the cloud takes over, and kept
    // when it is silent and nothing else answers.
    EXPECT_EQ(deps->count_calls(RequestKind::TunnelDown), row.tunnel_stopped ? 1u : 0u);
    if (row.log.empty()) {
      // The streamed front() is evaluated only if the check fails, that is, when there is a line
      // to show. On an empty list it is not called.
      EXPECT_TRUE(deps->logs.empty()) << deps->logs.front();
    } else {
      EXPECT_EQ(deps->logs, std::vector<std::string>{std::string(row.log)});
    }
    // Only "sem-acesso" counts as a failure here. The "conectando" row stays at 0 although the
    // server was silent, because the cycle has just switched to another route.
    EXPECT_EQ(supervisor->failure_count_for_test(), row.failures);
    // Each change of state is logged once, from the state before it: the lines chain from the
    // starting state to the one reached.
    std::string from = "sondando";
    for (const std::string& line : deps->route_changes) {
      const auto open = line.find(" (antes: ");
      ASSERT_NE(open, std::string::npos) << line;
      EXPECT_EQ(line.substr(open), " (antes: " + from + ")") << line;
      // Takes the text between the fixed start and the "(antes: " part. From "estado da conexão:
      // direto (antes: sondando)" it gets "direto". Both positions are in bytes, so the accented
      // letter does no harm.
      const std::string to = line.substr(std::string_view("estado da conexão: ").size(),
                                         open - std::string_view("estado da conexão: ").size());
      EXPECT_NE(to, from) << line;
      from = to;
    }
    // Also covers the case of no change lines at all: from would still be "sondando", which none
    // of the rows expects.
    EXPECT_EQ(from, row.state);
    // No row meets all the conditions for starting the tunnel: each is connected, in the office,
    // blocked by policy, not enrolled, without a helper, or already has the tunnel running.
    EXPECT_TRUE(deps->bring_ups.empty());
    // One direct probe with a 3 s limit, whatever the outcome. Stopping the tunnel in these rows
    // does not cause a second one.
    EXPECT_EQ(deps->server_probes, std::vector<std::chrono::milliseconds>{3s});
    // Every change was published: the last event is the record as it stands, the tooltip its state's.
    ASSERT_FALSE(shell->events.empty());
    EXPECT_EQ(shell->events.back(), s.to_json());
    EXPECT_NE(s.checked_at_ms, 0u);
    EXPECT_EQ(shell->tooltips.back(), tray_tooltip(s.state));
    EXPECT_EQ(shell->tray_states.back(), conn_state_text(s.state));
    EXPECT_TRUE(shell->notices.empty());
  }
}

// With the helper unreachable no request may go to it, not even to ask for the tunnel's state. The
// tunnel then counts as stopped, so a server that answers is reported as "direto" and not as
// "tunel".
TEST_F(SupervisorTest, HelperDown_TunnelNotAskedAndCountsAsStopped) {
  deps->enroll();
  deps->helper_up = false;
  deps->tunnel_up = true;  // whatever the tunnel does, an unreachable helper cannot tell
  deps->server = [] { return FakeDeps::ok(); };
  cycle();
  EXPECT_EQ(conn_state_text(status().state), "direto");
  EXPECT_EQ(status().detail, "Conectado.");
  EXPECT_TRUE(deps->calls.empty());
}

// ---- The silent tunnel ----

TEST_F(SupervisorTest, SilentTunnel_ReconfiguredEveryThirdCycle) {
  // The server's scripted answer is left at its default, no response, so each cycle finds a
  // running tunnel with silence behind it.
  deps->enroll();
  deps->tunnel_up = true;
  deps->cloud = [] { return FakeDeps::fails(ConnError::NoResponse); };
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    if (i > 1) wait();
    cycle();
    EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
    EXPECT_TRUE(status().detail.starts_with("Túnel ativo, mas o servidor não respondeu. "));
    // Integer division gives the expected total: 0 after cycles 1 and 2, 1 after cycles 3 to 5, 2
    // after cycle 6. The silent count runs 1, 2, 0 and starts again, while the failure count keeps
    // growing to 6, because reconfiguring does not by itself restore access.
    EXPECT_EQ(deps->bring_ups.size(), static_cast<std::size_t>(i / 3));
    EXPECT_EQ(deps->count_logs("túnel sem resposta: reconfigurando"), static_cast<std::size_t>(i / 3));
    EXPECT_EQ(supervisor->tunnel_silent_count_for_test(), static_cast<std::uint32_t>(i % 3));
    EXPECT_EQ(supervisor->failure_count_for_test(), static_cast<std::uint32_t>(i));
  }
  // Reconfiguring reuses the stored configuration.
  EXPECT_EQ(deps->bring_ups, (std::vector<bool>{false, false}));
}

// Two silent cycles, one success, then two silent cycles again. If the success did not clear the
// count, the fourth silent cycle would pass the limit of three and reconfigure the tunnel. With
// the reset it gets only to 2, so no bring-up is expected.
TEST_F(SupervisorTest, SilentTunnel_CountResetByADirectSuccess) {
  deps->enroll();
  deps->tunnel_up = true;
  deps->cloud = [] { return FakeDeps::fails(ConnError::NoResponse); };
  cycles(2);
  ASSERT_EQ(supervisor->tunnel_silent_count_for_test(), 2u);
  deps->server = [] { return FakeDeps::ok(); };
  wait();
  cycle();
  EXPECT_EQ(conn_state_text(status().state), "tunel");
  deps->server = [] { return FakeDeps::fails(ConnError::NoResponse); };
  cycles(2);
  EXPECT_TRUE(deps->bring_ups.empty());
}

// ---- The tunnel attempt ----

TEST_F(SupervisorTest, TunnelAttempt_BringsUpVerifiesAndStaysOnTheTunnel) {
  // Without the cloud, the tunnel is the only route left once the direct probe fails.
  Policy policy = test_policy();
  policy.enable_cloud = false;
  reset(policy);
  deps->enroll();
  // The server answers only through the tunnel.
  deps->server = [this] { return deps->tunnel_up ? FakeDeps::ok() : FakeDeps::fails(ConnError::NoResponse); };

  cycle();
  // A state may be published several times with different details, so repeats in a row are folded
  // into one before comparing.
  std::vector<std::string> states;
  for (const auto& e : shell->events) {
    const auto state = e["state"].get<std::string>();
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"sondando", "tunel"}));
  EXPECT_TRUE(std::ranges::any_of(shell->events, [](const auto& e) {
    return e["state"] == "sondando" && e["detail"] == "Sem acesso direto. Ligando o túnel Varnel Tavo…";
  }));
  EXPECT_EQ(status().detail, "Conectado pelo túnel Varnel Tavo.");
  // true here, against false when a silent tunnel is reconfigured: a first attempt does not settle
  // for the stored configuration.
  EXPECT_EQ(deps->bring_ups, std::vector<bool>{true});
  // The 3 s probe is the direct one that failed. The 2 s probe verifies the server through the new
  // tunnel and succeeds at the first try.
  EXPECT_EQ(deps->server_probes, (std::vector<std::chrono::milliseconds>{3s, 2s}));
  EXPECT_EQ(deps->heartbeats.size(), 1u);
  EXPECT_EQ(deps->heartbeats[0].route, "tunel");
  EXPECT_TRUE(deps->config_fetches.empty());  // only while direct

  // In the second cycle the tunnel is already up, so the ordinary probe succeeds. The address must
  // be written again over the marker, and the tunnel must not be brought up a second time.
  mark_url("marcador");
  wait();
  cycle();
  EXPECT_EQ(conn_state_text(status().state), "tunel");
  EXPECT_EQ(status().url, SERVER_URL);
  EXPECT_EQ(deps->bring_ups.size(), 1u);
}

// The limit is on elapsed time, not on the number of tries. The expected counts fit a pause of one
// second between probes: instant failures start at 0, 1 and so on up to 8 s, nine in all. Probes
// that take 2 s start at 0, 3 and 6 s, and the third ends at 8 s.
TEST_F(SupervisorTest, TunnelAttempt_VerificationWaitsUpToEightSeconds) {
  struct Case {
    const char* name;
    std::chrono::seconds probe_cost;
    int answers_on_probe;  // 0: never
    std::size_t probes;    // verification probes made
    std::string_view state;
  };
  const std::vector<Case> cases = {
      {"answers on the third try", 0s, 3, 3, "tunel"},
      {"never answers, quick failures", 0s, 0, 9, "sem-acesso"},
      {"never answers, probes time out", 2s, 0, 3, "sem-acesso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(test_policy());
    deps->enroll();
    deps->cloud = [] { return FakeDeps::fails(ConnError::NoResponse); };
    int verify_probes = 0;
    deps->server = [&]() -> test::Answer {
      // The direct probe comes while the tunnel is still down. It fails here without being
      // counted, so verify_probes holds only those made after the bring-up.
      if (!deps->tunnel_up) return FakeDeps::fails(ConnError::NoResponse);
      ++verify_probes;
      // A probe that runs into its time-out is imitated by moving the clock before answering.
      deps->clock.advance(c.probe_cost);
      if (c.answers_on_probe != 0 && verify_probes >= c.answers_on_probe) return FakeDeps::ok();
      return FakeDeps::fails(ConnError::Refused);
    };
    const auto began = deps->clock.now();
    cycle();
    EXPECT_EQ(static_cast<std::size_t>(verify_probes), c.probes);
    EXPECT_EQ(conn_state_text(status().state), c.state);
    if (c.state == "sem-acesso") {
      // The direct probe failed with no response and the verification with a refusal. The text
      // must carry the latter, the newest answer. Its closing full stop is already there, so none
      // is added before the parenthesis.
      EXPECT_EQ(status().detail, "O túnel subiu, mas o servidor não respondeu. " + std::string(REFUSED) +
                                     " (UDP 51822 pode estar bloqueado nesta rede.)");
      EXPECT_EQ(supervisor->failure_count_for_test(), 1u);
      EXPECT_GE(deps->clock.now() - began, 8s);
      // The upper limit allows one last pause or probe after the eighth second, but no further
      // round.
      EXPECT_LE(deps->clock.now() - began, 9s);
    } else {
      EXPECT_EQ(supervisor->failure_count_for_test(), 0u);
    }
  }
}

// A bring-up that fails outright skips verification, so the direct probe stays the only one. The
// error text is not a known tool message and is shown whole after the lead.
TEST_F(SupervisorTest, TunnelAttempt_BringUpFailureShownWithItsText) {
  deps->enroll();
  deps->bring_up = [](bool) -> std::expected<void, std::string> {
    return std::unexpected(std::string("chave do dispositivo ausente"));
  };
  cycle();
  EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
  EXPECT_EQ(status().detail, "Não foi possível ligar o túnel: chave do dispositivo ausente");
  EXPECT_EQ(supervisor->failure_count_for_test(), 1u);
  EXPECT_EQ(deps->server_probes.size(), 1u);
}

// The texts the supervisor joins read as sentences: a probe message without a full stop gets one
// before the next part, and the transfer library's or a tool's English words go to the log only.
TEST_F(SupervisorTest, JoinedDetails_ReadAsSentencesAndKeepEnglishInTheLog) {
  // The second member is text for the user and may appear in the detail. The third, used by the
  // next answer, holds the library's raw words, which may appear only in the log.
  const auto http503 = [] { return test::Answer{ConnError{ConnError::Other, "HTTP 503"}}; };
  const auto english = [] {
    return test::Answer{ConnError{ConnError::Other, {}, "Failure when receiving data from the peer"}};
  };
  struct Case {
    const char* name;
    // Changes the scripted world for one case. It is called after reset, since reset would throw
    // its settings away.
    std::function<void(FakeDeps&)> world;
    std::string detail;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"not enrolled, HTTP 503",
       [&](FakeDeps& d) { d.server = http503; },
       "Falha de conexão: HTTP 503. " + std::string(NOT_ENROLLED),
       {}},
      {"not enrolled, the library's words",
       [&](FakeDeps& d) { d.server = english; },
       "Falha de conexão com o servidor. " + std::string(NOT_ENROLLED),
       {"falha de conexão com o servidor: Failure when receiving data from the peer"}},
      {"in the office, no reason to add",
       [&](FakeDeps& d) {
         d.enroll();
         d.in_office = true;
         d.server = http503;
       },
       "Falha de conexão: HTTP 503",
       {}},
      {"tunnel running but silent",
       [&](FakeDeps& d) {
         d.enroll();
         d.tunnel_up = true;
         d.server = http503;
       },
       "Túnel ativo, mas o servidor não respondeu. Falha de conexão: HTTP 503",
       {}},
      {"tunnel up, the server silent through it",
       [&](FakeDeps& d) {
         // Enrolled, outside the office and with the tunnel down, so this case goes through a
         // bring-up that succeeds and a verification that keeps getting HTTP 503.
         d.enroll();
         d.server = http503;
       },
       "O túnel subiu, mas o servidor não respondeu. Falha de conexão: HTTP 503. (UDP 51822 pode estar "
       "bloqueado nesta rede.)",
       {}},
      {"the tunnel tool's output",
       [&](FakeDeps& d) {
         d.enroll();
         // The error has a known lead followed by the tool's own output. The lead stays in the
         // detail, and the words after the colon move to a log line.
         d.bring_up = [](bool) -> std::expected<void, std::string> {
           return std::unexpected(std::string("Falha ao subir o túnel: RTNETLINK answers: File exists"));
         };
       },
       "Não foi possível ligar o túnel: Falha ao subir o túnel (detalhes no registro).",
       {"falha ao ligar o túnel: RTNETLINK answers: File exists"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = test_policy();
    p.enable_cloud = false;
    reset(p);
    c.world(*deps);
    cycle();
    EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
    EXPECT_EQ(status().detail, c.detail);
    std::vector<std::string> kept;
    // Other lines may be logged on the way, such as those about the tunnel, so only the ones that
    // report a failure text are compared.
    for (const std::string& line : deps->logs)
      if (line.starts_with("falha ")) kept.push_back(line);
    EXPECT_EQ(kept, c.logs);
  }
}

// The library's words are logged once while they stay the same, not at every cycle.
TEST_F(SupervisorTest, SameRawFailure_LoggedOnce) {
  // The text sits in the third member, so it goes to the log and not to the user. Four cycles fail
  // in the same way and must leave one line.
  deps->server = [] { return test::Answer{ConnError{ConnError::Other, {}, "SSL_read: unexpected eof"}}; };
  cycles(4);
  EXPECT_EQ(deps->count_logs("falha de conexão com o servidor: SSL_read: unexpected eof"), 1u);
}

// The word "revogado" from the bring-up is a signal, not a message to show. The supervisor wipes
// the enrollment, stops the tunnel and ends the cycle without counting a failure, so the state is
// still "sondando". The next cycle finds no enrollment and reports it in the usual way.
TEST_F(SupervisorTest, TunnelAttempt_RevokedWipesTheDeviceAndStaysProbing) {
  deps->enroll();
  deps->vault["wg_private_key_pending"] = "pendente";
  shared->status.update([](ConnStatus& s) { s.device_name = "PC-RECEPCAO"; });
  deps->bring_up = [](bool) -> std::expected<void, std::string> {
    return std::unexpected(std::string("revogado"));
  };
  cycle();
  EXPECT_EQ(conn_state_text(status().state), "sondando");
  EXPECT_FALSE(status().enrolled);
  EXPECT_EQ(status().device_name, "");
  // The pending key belongs to an enrollment the page started; it stays.
  EXPECT_EQ(deps->vault,
            (std::map<std::string, std::string, std::less<>>{{"wg_private_key_pending", "pendente"}}));
  EXPECT_EQ(deps->logs, std::vector<std::string>{"dispositivo removido: revogado pelo servidor"});
  EXPECT_EQ(deps->count_calls(RequestKind::TunnelDown), 1u);
  EXPECT_EQ(supervisor->failure_count_for_test(), 0u);

  // The state is neither connected nor failed, so the base wait of 5 s applies. The wait advances
  // in ticks of 3 s and ends on the first one at or past its length, here at 6 s.
  EXPECT_EQ(wait(), 6s);
  cycle();
  EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
  EXPECT_EQ(status().detail, std::string(NO_RESPONSE) + " " + std::string(NOT_ENROLLED));
}

// ---- Waiting ----

TEST(SupervisorWaitTest, ConnectedFifteenElseDoublingFromFiveUpToSixty) {
  // Connected states wait 15 s whatever the count. Otherwise the wait is 5 s doubled for each
  // failure after the first: 3 failures give 20, 4 give 40, and 5 would give 80 but are held at
  // 60. A count of 0 is treated like 1. The huge count checks that the doubling is limited before
  // it can overflow.
  const std::vector<std::tuple<ConnState, std::uint32_t, int>> cases = {
      {ConnState::Direto, 3, 15},
      {ConnState::Tunel, 0, 15},
      {ConnState::Nuvem, 9, 15},
      {ConnState::SemAcesso, 0, 5},
      {ConnState::SemAcesso, 1, 5},
      {ConnState::SemAcesso, 2, 10},
      {ConnState::SemAcesso, 3, 20},
      {ConnState::SemAcesso, 4, 40},
      {ConnState::SemAcesso, 5, 60},
      {ConnState::SemAcesso, 6, 60},
      {ConnState::SemAcesso, 4000000000u, 60},
      {ConnState::Conectando, 0, 5},
      {ConnState::Sondando, 0, 5},
  };
  for (const auto& [state, failures, seconds] : cases) {
    EXPECT_EQ(supervisor_wait(state, failures), std::chrono::seconds(seconds))
        << conn_state_text(state) << " " << failures;
  }
}

TEST_F(SupervisorTest, NotEnrolledOutside_WaitsBackOffInTicks) {
  deps->probe_cost = 3s;  // the direct probe runs into its time-out
  const auto waits = cycles(8);
  // The nominal waits 5, 10, 20, 40 and 60 s are rounded up to ticks of 3 s, giving 6, 12, 21, 42
  // and 60. From the fifth failure on they stay at 60. The 3 s that each probe costs fall in the
  // cycle, not in these figures.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{6s, 12s, 21s, 42s, 60s, 60s, 60s}));
  EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
  EXPECT_EQ(status().detail, std::string(NO_RESPONSE) + " " + std::string(NOT_ENROLLED));
  EXPECT_EQ(supervisor->failure_count_for_test(), 8u);
  // Only the adapter list is read between cycles: one probe per cycle.
  EXPECT_EQ(deps->server_probes.size(), 8u);
}

// 15 s is a whole number of ticks, so no rounding shows. Success also keeps the wait from growing.
TEST_F(SupervisorTest, Connected_WaitsFifteenSeconds) {
  deps->server = [] { return FakeDeps::ok(); };
  EXPECT_EQ(cycles(3), (std::vector<std::chrono::seconds>{15s, 15s}));
}

// After five failures the wait would be 60 s. The new address arrives 10 s into it, between the
// ticks at 9 and 12 s, and is noticed at 12. The count goes back to 0, the next cycle fails and
// makes it 1, and the wait after that is 6 s again.
TEST_F(SupervisorTest, NewAddressDuringALongWait_NextCycleWithinATickWithTheCountReset) {
  cycles(5);
  ASSERT_EQ(supervisor->failure_count_for_test(), 5u);
  const auto change_at = deps->clock.elapsed() + 10s;
  deps->clock.at(change_at, [this] { deps->addresses.push_back(asio::ip::make_address_v4("10.1.2.3")); });
  EXPECT_EQ(wait(), 12s);  // the first tick after the change
  cycle();
  EXPECT_EQ(deps->cycle_starts.back() - change_at, 2s);
  EXPECT_EQ(supervisor->failure_count_for_test(), 1u);
  EXPECT_EQ(wait(), 6s);
}

// Unlike a new address, a wake is not held until the next tick: at 20 s, between the ticks at 18
// and 21, the wait ends at once. The count is already 0 before the next cycle runs, so the waits
// start over at 6 and 12 s.
TEST_F(SupervisorTest, WakeDuringASixtySecondWait_NextCycleAtOnceAndWaitsRestartFromFive) {
  cycles(5);
  ASSERT_EQ(supervisor_wait(status().state, supervisor->failure_count_for_test()), 60s);
  deps->clock.at(deps->clock.elapsed() + 20s, [this] { shared->wake.notify(); });
  EXPECT_EQ(wait(), 20s);
  EXPECT_EQ(supervisor->failure_count_for_test(), 0u);
  cycle();
  EXPECT_EQ(wait(), 6s);
  cycle();
  EXPECT_EQ(wait(), 12s);
}

TEST_F(SupervisorTest, OneHourSleepDuringAWait_FirstCycleAfterwardsResetsTheCount) {
  cycles(5);
  // The clock jumps an hour in the middle of a wait, as when the machine sleeps. Without the reset
  // the next failure would be the sixth and the wait 60 s; with it the count is 1 and the wait 6
  // s.
  deps->clock.at(deps->clock.elapsed() + 10s, [this] { deps->clock.advance(1h); });
  wait();
  cycle();
  EXPECT_EQ(supervisor->failure_count_for_test(), 1u);
  EXPECT_EQ(wait(), 6s);
}

// Both notifications come while the first cycle is still probing. They must be remembered, or the
// user's request would be lost, but they merge into one: the first wait ends at 0 s, and the
// following one lasts its full 15 s.
TEST_F(SupervisorTest, TwoRetriesWhileBusy_ExactlyOneExtraCycle) {
  deps->server = [this] {
    // True only during the first cycle, so later probes do not ask for more.
    if (deps->cycle_starts.size() == 1) {
      shared->wake.notify();
      shared->wake.notify();
    }
    return FakeDeps::ok();
  };
  const auto waits = cycles(4);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{0s, 15s, 15s}));
  EXPECT_EQ(deps->cycle_starts, (std::vector<std::chrono::steady_clock::duration>{0s, 0s, 15s, 30s}));
}

// ---- Heartbeat and configuration refresh ----

TEST_F(SupervisorTest, Direct_HeartbeatEveryMinuteAndConfigurationEveryHour) {
  deps->enroll();
  deps->in_office = true;
  deps->server = [] { return FakeDeps::ok(); };
  int fetches = 0;
  // Each fetch returns a different configuration, numbered 11 and then 12. The stored value thus
  // shows that the second fetch was saved and not just made.
  deps->config = [&] { return ApiOutcome<DeviceConfig>::done(FakeDeps::device_config(++fetches + 10)); };
  // 250 cycles have 249 waits of 15 s between them, which makes 3735 s, just enough for the second
  // configuration fetch.
  cycles(250);  // cycles start every 15 s: 0 .. 3735 s

  std::vector<std::chrono::steady_clock::duration> beats;
  for (const auto& h : deps->heartbeats) {
    beats.push_back(h.at);
    EXPECT_EQ(h.route, "direto");
    EXPECT_EQ(h.token, "token-de-teste-0123456789");
  }
  // Stops the test here if beats are missing, since the next line would otherwise read past the
  // end of the list.
  ASSERT_GE(beats.size(), 5u);
  // The cycle exactly 60 s after a beat does not send another; the next one, at 75 s, does. The
  // same holds for the configuration, which is due after 3600 s and fetched at 3615.
  EXPECT_EQ(std::vector(beats.begin(), beats.begin() + 5),
            (std::vector<std::chrono::steady_clock::duration>{0s, 75s, 150s, 225s, 300s}));
  EXPECT_EQ(deps->config_fetches, (std::vector<std::chrono::steady_clock::duration>{0s, 3615s}));
  EXPECT_EQ(deps->vault["tunnel_config"], write_device_config(FakeDeps::device_config(12)));
}

// The cloud route sends no heartbeat even for an enrolled device, and a direct route sends none
// without a token. The tunnel route is covered by the bring-up test above.
TEST_F(SupervisorTest, Heartbeat_OnlyWhenEnrolledAndOnADirectOrTunnelRoute) {
  struct Case {
    const char* name;
    bool enrolled;
    bool server_ok;
    bool cloud_ok;
    std::size_t heartbeats;
  };
  const std::vector<Case> cases = {
      {"direct, enrolled", true, true, false, 1},
      {"direct, not enrolled", false, true, false, 0},
      {"cloud, enrolled", true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(test_policy());
    if (c.enrolled) deps->enroll();
    deps->server = [&] { return c.server_ok ? FakeDeps::ok() : FakeDeps::fails(ConnError::NoResponse); };
    deps->cloud = [&] { return c.cloud_ok ? FakeDeps::ok() : FakeDeps::fails(ConnError::NoResponse); };
    cycle();
    EXPECT_EQ(deps->heartbeats.size(), c.heartbeats);
  }
}

TEST_F(SupervisorTest, HeartbeatReply_SetsUpdateFieldsAndFailureWaitsForTheInterval) {
  deps->enroll();
  deps->server = [] { return FakeDeps::ok(); };
  deps->heartbeat = [] { return ApiOutcome<HeartbeatReply>::done({"ok", true, "1.3.0"}); };
  cycle();
  EXPECT_TRUE(status().update_required);
  EXPECT_EQ(status().min_version, "1.3.0");
  EXPECT_EQ(shell->events.back()["min_version"], "1.3.0");

  deps->heartbeat = [] { return ApiOutcome<HeartbeatReply>::failed("HTTP 500"); };
  // The failed heartbeat at 75 s counts as sent, so the cycle at 90 s does not try again. The
  // update fields from the last good reply stay, and the failure neither reaches the log nor
  // changes the route.
  cycles(6);  // up to 90 s: one more heartbeat at 75 s, failed, not repeated at once
  EXPECT_EQ(deps->heartbeats.size(), 2u);
  EXPECT_TRUE(status().update_required);
  EXPECT_TRUE(deps->logs.empty());
  EXPECT_EQ(conn_state_text(status().state), "direto");
}

// A refusal of either request has the same effect: enrollment wiped, tunnel stopped, user
// notified, one log line. The route found in that cycle stands, and only the next cycle reports
// the missing enrollment.
TEST_F(SupervisorTest, ServerRefusesTheToken_VaultWipedAndNextCycleNotEnrolled) {
  struct Case {
    const char* name;
    bool heartbeat_revoked;
    bool config_revoked;
  };
  for (const Case& c : {Case{"heartbeat 401", true, false}, Case{"configuration 403", false, true}}) {
    SCOPED_TRACE(c.name);
    reset(test_policy());
    deps->enroll();
    deps->vault["wg_private_key_pending"] = "pendente";
    shared->status.update([](ConnStatus& s) { s.device_name = "PC-RECEPCAO"; });
    deps->server = [] { return FakeDeps::ok(); };
    deps->heartbeat = [&] {
      return c.heartbeat_revoked ? ApiOutcome<HeartbeatReply>::revoked()
                                 : ApiOutcome<HeartbeatReply>::done({});
    };
    deps->config = [&] {
      return c.config_revoked ? ApiOutcome<DeviceConfig>::revoked()
                              : ApiOutcome<DeviceConfig>::done(FakeDeps::device_config(3));
    };

    cycle();
    EXPECT_EQ(deps->vault,
              (std::map<std::string, std::string, std::less<>>{{"wg_private_key_pending", "pendente"}}));
    EXPECT_FALSE(status().enrolled);
    EXPECT_EQ(status().device_name, "");
    EXPECT_EQ(conn_state_text(status().state), "direto");  // revocation leaves the route alone
    EXPECT_EQ(shell->events.back(), status().to_json());
    EXPECT_EQ(deps->logs, std::vector<std::string>{"dispositivo removido: revogado pelo servidor"});
    EXPECT_EQ(deps->count_calls(RequestKind::TunnelDown), 1u);
    // The heartbeat goes first. If it is refused the token is gone, so the configuration is not
    // asked for in that cycle.
    EXPECT_EQ(deps->config_fetches.size(), c.heartbeat_revoked ? 0u : 1u);
    // The user is told, not only the status page's footer.
    EXPECT_EQ(shell->notices, (std::vector<std::pair<std::string, std::string>>{
                                  {std::string(REVOKED_NOTICE_TITLE), std::string(REVOKED_NOTICE_BODY)}}));

    // Both routes are now silent, so the next cycle must explain itself with the enrollment text.
    // That shows it read the wiped vault and tried no tunnel.
    deps->server = [] { return FakeDeps::fails(ConnError::NoResponse); };
    deps->cloud = [] { return FakeDeps::fails(ConnError::NoResponse); };
    wait();
    cycle();
    EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
    EXPECT_EQ(status().detail, std::string(NO_RESPONSE) + " " + std::string(NOT_ENROLLED));
  }
}

// A reply belongs to the token that was sent with the request. If the vault holds another token by
// the time it arrives, the reply is out of date: a refusal must not wipe the new enrollment, and
// an old device's configuration must not overwrite the new one.
TEST_F(SupervisorTest, EnrolledAgainDuringTheRequest_RefusalOrOldConfigurationLeavesTheNewEnrollment) {
  struct Case {
    const char* name;
    bool heartbeat_revoked;
    bool config_revoked;
  };
  const std::string new_config = write_device_config(FakeDeps::device_config(9));
  for (const Case& c : {Case{"heartbeat 401", true, false}, Case{"configuration 403", false, true},
                        Case{"configuration of the old device", false, false}}) {
    SCOPED_TRACE(c.name);
    reset(test_policy());
    deps->enroll();
    deps->server = [] { return FakeDeps::ok(); };
    // store_enrollment runs while the request is on its way.
    auto enrol_again = [&] {
      deps->vault["device_token"] = "token-novo-0123456789";
      deps->vault["wg_private_key"] = "bm42AJ0vfHB7RZ0gblf1NMCkDJDoQYHaCPN3bVLbDSS=";
      deps->vault["tunnel_config"] = new_config;
    };
    deps->heartbeat = [&] {
      // When the heartbeat is not the refused request, it succeeds and leaves the vault alone, so
      // the change happens in the configuration request below.
      if (!c.heartbeat_revoked) return ApiOutcome<HeartbeatReply>::done({});
      enrol_again();
      return ApiOutcome<HeartbeatReply>::revoked();
    };
    deps->config = [&] {
      enrol_again();
      return c.config_revoked ? ApiOutcome<DeviceConfig>::revoked()
                              : ApiOutcome<DeviceConfig>::done(FakeDeps::device_config(3));
    };
    cycle();
    EXPECT_EQ(deps->vault["device_token"], "token-novo-0123456789");
    EXPECT_EQ(deps->vault["tunnel_config"], new_config);
    EXPECT_TRUE(status().enrolled);
    // An outdated reply is dropped silently: no removal line, no stopped tunnel, and the status
    // still says enrolled.
    EXPECT_TRUE(deps->logs.empty());
    EXPECT_EQ(deps->count_calls(RequestKind::TunnelDown), 0u);
  }
}

// A running tunnel is of no use to a device without an enrollment, so the cycle stops it and then
// goes on as for any machine that is not enrolled, with the matching text.
TEST_F(SupervisorTest, TunnelRunningWithoutEnrollment_TakenDown) {
  deps->tunnel_up = true;
  cycle();
  EXPECT_EQ(deps->count_calls(RequestKind::TunnelDown), 1u);
  EXPECT_EQ(deps->count_logs("túnel ligado sem matrícula: túnel desligado"), 1u);
  EXPECT_FALSE(deps->tunnel_up);
  EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
  EXPECT_EQ(status().detail, std::string(NO_RESPONSE) + " " + std::string(NOT_ENROLLED));
}

// A credential store that answers after a real pause, noting whether the direct probe had gone
// out by then.
class SlowStoreDeps : public FakeDeps {
 public:
  bool probe_sent_before_answer = false;
  asio::awaitable<bool> is_enrolled() override {
    // A real timer on the running executor, not the scripted clock. It really suspends this
    // coroutine, so other work on the context can proceed in the meantime; a scripted answer might
    // complete without giving the probe a turn.
    asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
    probe_sent_before_answer = !server_probes.empty();
    co_return co_await FakeDeps::is_enrolled();
  }
};

TEST_F(SupervisorTest, SlowStore_DirectProbeDoesNotWaitForTheFacts) {
  auto slow = std::make_shared<SlowStoreDeps>();
  deps = slow;
  // The supervisor received the earlier deps when it was built, so it has to be made again to use
  // the slow store. The separate pointer slow keeps access to the extra flag.
  supervisor = std::make_unique<Supervisor>(shared, shell, deps);
  deps->enroll();
  deps->server = [] { return FakeDeps::ok(); };
  cycle();
  EXPECT_TRUE(slow->probe_sent_before_answer);
  EXPECT_EQ(conn_state_text(status().state), "direto");
  EXPECT_TRUE(status().enrolled);
  // The probe sent early is the one whose answer is used: there is no second one once the facts
  // are in.
  EXPECT_EQ(deps->server_probes, std::vector<std::chrono::milliseconds>{3s});
}

// The early probe succeeds through a tunnel that the same cycle then takes down for lack of an
// enrollment. That answer no longer describes any usable route. Without the second 3 s probe the
// cycle would report "direto" to a server that cannot be reached.
TEST_F(SupervisorTest, SlowStore_ProbeThroughATunnelTakenDownIsAskedAgain) {
  // The server answers only through the tunnel, which runs without an enrollment.
  auto slow = std::make_shared<SlowStoreDeps>();
  deps = slow;
  supervisor = std::make_unique<Supervisor>(shared, shell, deps);
  deps->tunnel_up = true;
  deps->server = [this] { return deps->tunnel_up ? FakeDeps::ok() : FakeDeps::fails(ConnError::NoResponse); };
  cycle();
  ASSERT_TRUE(slow->probe_sent_before_answer);
  EXPECT_FALSE(deps->tunnel_up);
  EXPECT_EQ(deps->server_probes, (std::vector<std::chrono::milliseconds>{3s, 3s}));
  EXPECT_EQ(conn_state_text(status().state), "sem-acesso");
  EXPECT_EQ(status().detail, std::string(NO_RESPONSE) + " " + std::string(NOT_ENROLLED));
}

// Reading the token means going to the credential store, so it is done only when there is a
// request to send. Two reads in the first cycle, none in the cycles at 15, 30, 45 and 60 s, and
// one more for the heartbeat at 75 s.
TEST_F(SupervisorTest, TokenRead_OnlyWhenAHeartbeatOrRefreshIsDue) {
  deps->enroll();
  deps->server = [] { return FakeDeps::ok(); };
  cycle();  // heartbeat and refresh: the token, and once more before the configuration is stored
  EXPECT_EQ(deps->vault_reads, 2u);
  cycles(4);  // 15 s apart: nothing is due up to 60 s
  EXPECT_EQ(deps->vault_reads, 2u);
  cycles(1);  // the heartbeat at 75 s
  EXPECT_EQ(deps->heartbeats.size(), 2u);
  EXPECT_EQ(deps->vault_reads, 3u);
}

// ---- The main window ----

TEST_F(SupervisorTest, Cloud_MovesTheWindowOnlyWhenItShowsTheInternalServer) {
  struct Case {
    const char* name;
    std::optional<std::string> window;
    bool moved;
  };
  // The first window address differs from the policy's in letter case and in the explicit port
  // 443, so a plain text comparison would miss it. The other windows must stay where they are: the
  // user may already be in the cloud or on the status page, or there may be no window to move.
  const std::vector<Case> cases = {
      {"internal server", "https://TAVO.empresa.test:443/app/#/chamadas", true},
      {"already the cloud", "https://nuvem.empresa.test/", false},
      {"status page", std::string(HOME_URL), false},
      {"no main window", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(test_policy());
    deps->cloud = [] { return FakeDeps::ok(); };
    shell->window_url = c.window;
    cycle();
    EXPECT_EQ(conn_state_text(status().state), "nuvem");
    if (c.moved) {
      EXPECT_EQ(shell->navigations, std::vector<std::string>{std::string(CLOUD_URL)});
      EXPECT_EQ(deps->logs,
                std::vector<std::string>{"rede da empresa indisponível: abrindo o sistema pela nuvem"});
    } else {
      EXPECT_TRUE(shell->navigations.empty());
      EXPECT_TRUE(deps->logs.empty());
    }
  }
}

// Both the internal server and the cloud copy are left for the status page once access has been
// missing long enough. Nothing happens while the page's address is unknown, and a window on some
// other site is left alone.
TEST_F(SupervisorTest, NoAccess_BackToTheStatusPageAfterTwentyFiveSeconds) {
  struct Case {
    const char* name;
    std::string window;
    bool home_known;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"internal server", "https://tavo.empresa.test/app", true, true},
      {"cloud copy", "https://nuvem.empresa.test/chat", true, true},
      {"status page unknown", "https://tavo.empresa.test/app", false, false},
      {"some other site", "https://exemplo.test/", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(test_policy());
    shell->window_url = c.window;
    if (c.home_known) shared->home_url.set(std::string(HOME_URL));
    // Waits of 6, 12 and 21 s put the cycles at 0, 6, 18 and 39 s. At 18 s the limit of 25 has not
    // been reached; the next chance to check it is the cycle at 39.
    cycles(3);  // cycles at 0, 6 and 18 s
    EXPECT_TRUE(shell->navigations.empty());
    wait();
    cycle();  // 39 s
    EXPECT_EQ(shell->navigations,
              c.moved ? std::vector<std::string>{std::string(HOME_URL)} : std::vector<std::string>{});
  }
}

TEST_F(SupervisorTest, NoAccess_TimerRestartsAfterARouteWorked) {
  shell->window_url = "https://tavo.empresa.test/app";
  shared->home_url.set(std::string(HOME_URL));
  cycles(3);  // 0, 6, 18 s without access
  deps->server = [] { return FakeDeps::ok(); };
  wait();
  cycle();  // a route works again: the silence starts over
  deps->server = [] { return FakeDeps::fails(ConnError::NoResponse); };
  // These cycles start 54, 60 and 72 s after the beginning. Counted from the first failure the
  // limit would be long past, so an empty list shows that the success at 39 s restarted the timer.
  cycles(3);  // 15 s later, then 6 and 18 s into the new run of failures
  EXPECT_TRUE(shell->navigations.empty());
  // The first of these cycles comes 39 s into the new run and moves the window. The second must
  // not add another navigation.
  cycles(2);
  EXPECT_EQ(shell->navigations, std::vector<std::string>{std::string(HOME_URL)});
}

// ---- The task ----

// A world whose waits really yield, parking the supervisor after a number of cycles.
class ParkingDeps final : public test::FakeDeps {
 public:
  // Keeps a reference to the context for its timer, so the context must outlive this object.
  explicit ParkingDeps(asio::io_context& io, std::size_t park_after) : io_(io), park_after_(park_after) {}
  // Used as the hook because the supervisor calls it in its cycle. From the chosen cycle on, it
  // waits on a real timer of 24 hours instead of answering. Without that the loop would run on
  // without end, as its waits on the scripted clock take no real time.
  asio::awaitable<bool> probe_in_office(std::vector<Ipv4> a) override {
    if (cycle_starts.size() >= park_after_) {
      asio::steady_timer forever(io_, 24h);
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return co_await FakeDeps::probe_in_office(std::move(a));
  }

 private:
  asio::io_context& io_;
  std::size_t park_after_;
};

// Runs the real loop instead of single cycles. The probe throws in the second cycle; the loop must
// log the error and carry on to the third and the fourth, where it parks.
TEST(SupervisorTaskTest, StartSupervisor_KeepsCyclingThroughFailures) {
  asio::io_context io;
  auto shared = std::make_shared<SharedState>(test_policy(), io.get_executor());
  auto shell = std::make_shared<FakeShell>();
  auto deps = std::make_shared<ParkingDeps>(io, 4);
  deps->server = [&]() -> test::Answer {
    // Only the second cycle throws, so there are ordinary failures both before and after the
    // exception.
    if (deps->cycle_starts.size() == 2) throw std::runtime_error("falha inesperada");
    return FakeDeps::fails(ConnError::NoResponse);
  };
  start_supervisor(io.get_executor(), shell, shared, deps);
  // poll runs what is ready and does not block, so it returns 0 once only the 24 hour timer is
  // left. run would sit waiting for that timer.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(deps->cycle_starts.size(), 4u);
  // Exactly one line: the exception is reported with its text, and the ordinary failures of the
  // other cycles add nothing.
  EXPECT_EQ(deps->logs, std::vector<std::string>{"erro no supervisor de conexão: falha inesperada"});
  EXPECT_EQ(conn_state_text(shared->status.get().state), "sem-acesso");
  io.stop();
}

}  // namespace
}  // namespace tavo
