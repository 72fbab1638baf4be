// The page watchdog tick by tick with a clock the test moves, and the server-requested restart.
#include "app/src/connection/watchdog.h"

#include "app/src/connection/supervisor.h"

#include <gtest/gtest.h>

#include "tests/support/fake_supervision.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::FakeDeps;
using test::FakeShell;

// Runs PageWatchdog against fakes: a test sets the connection state, records a page report, runs
// ticks, then reads the navigations, the log and last_page_alive. A tick takes 10 s on the fake
// clock, so silence is counted in ticks since the last report. SharedState carries the reports and
// the connection state that the watchdog decides on. The last test runs restart_app without the
// fixture, on new fakes for each combination.
constexpr std::string_view RELOAD_LOG =
    "a página do sistema parou de responder com o servidor acessível: recarregando";

// The two addresses differ, so a navigation shows which one the watchdog chose. io is declared
// first because shared takes its executor, and it is destroyed last.
class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    Policy p = Policy::defaults();
    p.server_host = "tavo.empresa.test";
    p.cloud_url = "https://nuvem.empresa.test/";
    shared = std::make_shared<SharedState>(p, io.get_executor());
    shell->window_url = "https://tavo.empresa.test/app";
    watchdog = std::make_unique<PageWatchdog>(shared, shell, deps);
  }

  void set_state(ConnState state) {
    shared->status.update([&](ConnStatus& s) { s.state = state; });
  }
  // Stamps the report from the fake clock, which the ticks advance; the one-argument page_alive
  // uses real time, which would not match the simulated silence.
  void alive() { page_alive(*shared, deps->clock.now()); }
  void tick() { test::run_task(io, watchdog->tick()); }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }

  asio::io_context io;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeDeps> deps = std::make_shared<FakeDeps>();
  std::unique_ptr<PageWatchdog> watchdog;
};

TEST_F(WatchdogTest, SilentPage_ReloadedOnlyOnAConnectedRoute) {
  struct Case {
    ConnState state;
    int silent_ticks;  // 10 s each since the last report
    std::optional<std::string> reload;
  };
  const std::vector<Case> cases = {
      {ConnState::Direto, 8, "https://tavo.empresa.test"},
      {ConnState::Tunel, 8, "https://tavo.empresa.test"},
      {ConnState::Nuvem, 8, "https://nuvem.empresa.test/"},
      {ConnState::Direto, 7, std::nullopt},
      {ConnState::SemAcesso, 8, std::nullopt},
      {ConnState::Sondando, 8, std::nullopt},
      {ConnState::Conectando, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(conn_state_text(c.state)) + " " + std::to_string(c.silent_ticks));
    shell->navigations.clear();
    deps->logs.clear();
    set_state(c.state);
    // Restarts the silence for this case: the watchdog is shared by all cases, and a reload in the
    // previous one leaves last_page_alive empty, which would stop this one from firing.
    alive();
    ticks(c.silent_ticks);  // 70 s is not yet silent; 80 s is
    if (c.reload) {
      EXPECT_EQ(shell->navigations, std::vector<std::string>{*c.reload});
      EXPECT_EQ(deps->logs, std::vector<std::string>{std::string(RELOAD_LOG)});
      EXPECT_FALSE(shared->last_page_alive.get());
    } else {
      EXPECT_TRUE(shell->navigations.empty());
      EXPECT_TRUE(deps->logs.empty());
      EXPECT_TRUE(shared->last_page_alive.get());
    }
  }
}

// The supervisor takes the window to the status page during an outage and the route comes back
// while the user reads the diagnostics there: the status page never reports alive, so it is never
// reloaded; the telephony page, once reopened, is watched again from its first report.
TEST_F(WatchdogTest, StatusPageAfterAnOutage_NotWatchedUntilTheSystemReports) {
  shared->home_url.set("qrc:/ui/index.html");
  Supervisor supervisor(shared, shell, deps);
  deps->server = [] { return FakeDeps::ok(); };
  test::run_task(io, supervisor.cycle());
  ASSERT_EQ(conn_state_text(shared->status.get().state), "direto");
  alive();  // t = 0

  deps->server = [] { return FakeDeps::fails(ConnError::NoResponse); };
  // Each round advances 10 s before the supervisor looks. At t = 40 the page has been silent for
  // only 40 s, so the one navigation is the supervisor's, not a reload.
  for (int t = 10; t <= 40; t += 10) {  // sem-acesso from t = 10; the status page at t = 40
    tick();
    test::run_task(io, supervisor.cycle());
  }
  ASSERT_EQ(shell->navigations, std::vector<std::string>{"qrc:/ui/index.html"});
  // The report from t = 0 must be gone here; if kept, it would be 80 s old at t = 80, with the
  // state back to "direto".
  EXPECT_FALSE(shared->last_page_alive.get());
  deps->server = [] { return FakeDeps::ok(); };
  for (int t = 50; t <= 400; t += 10) {  // back to "direto"; the page stays
    tick();
    test::run_task(io, supervisor.cycle());
  }
  EXPECT_EQ(deps->count_logs(RELOAD_LOG), 0u);
  EXPECT_EQ(shell->navigations.size(), 1u);

  // "Abrir o sistema": the reopened page is watched once it reports.
  ASSERT_TRUE(test::run_task(io, shell->navigate_main_window("https://tavo.empresa.test")));
  // Opening the page does not count as a report: 200 s pass without a reload until alive() starts
  // the watch.
  page_opened(*shared, deps->clock.now());
  ticks(20);
  EXPECT_EQ(deps->count_logs(RELOAD_LOG), 0u);
  alive();
  ticks(8);
  EXPECT_EQ(deps->count_logs(RELOAD_LOG), 1u);
}

// However the window came to show the status page, a report left from the telephony page does not
// get it reloaded.
TEST_F(WatchdogTest, WindowOnTheStatusPage_NeverReloaded) {
  shared->home_url.set("qrc:/ui/index.html");
  // No supervisor runs here, so the watchdog itself has to notice that the window is at home_url
  // and drop the report.
  shell->window_url = "qrc:/ui/index.html";
  set_state(ConnState::Direto);
  alive();
  ticks(30);
  EXPECT_TRUE(shell->navigations.empty());
  EXPECT_TRUE(deps->logs.empty());
  EXPECT_FALSE(shared->last_page_alive.get());
}

TEST_F(WatchdogTest, PageThatNeverReported_NeverReloaded) {
  set_state(ConnState::Direto);
  ticks(30);
  EXPECT_TRUE(shell->navigations.empty());
}

TEST_F(WatchdogTest, OneReloadPerSilence_TheReloadedPageReArmsIt) {
  set_state(ConnState::Direto);
  alive();
  ticks(8);
  ASSERT_EQ(shell->navigations.size(), 1u);
  // The first reload emptied last_page_alive, so these 200 s do not start another one.
  ticks(20);  // still silent
  EXPECT_EQ(shell->navigations.size(), 1u);
  alive();
  ticks(7);
  EXPECT_EQ(shell->navigations.size(), 1u);
  tick();
  EXPECT_EQ(shell->navigations.size(), 2u);
}

TEST_F(WatchdogTest, AfterASuspension_NoReloadUntilThePageReportsAgain) {
  set_state(ConnState::Direto);
  alive();
  tick();
  // The jump happens halfway through the next tick's 10 s wait, so that tick sees about an hour go
  // by. The report then looks far older than 80 s although the page had no chance to renew it, so
  // it is discarded instead of causing a reload.
  deps->clock.after(5s, [this] { deps->clock.advance(1h); });
  tick();  // the first tick after resuming
  EXPECT_FALSE(shared->last_page_alive.get());
  ticks(10);
  EXPECT_TRUE(shell->navigations.empty());
  alive();
  ticks(8);
  EXPECT_EQ(shell->navigations.size(), 1u);
}

TEST_F(WatchdogTest, NoMainWindow_SkipsAndTriesAgainNextTick) {
  set_state(ConnState::Direto);
  shell->window_url.reset();
  alive();
  // 90 s is past the limit, but without a window the report is kept and nothing is logged, so the
  // very next tick can still reload.
  ticks(9);
  EXPECT_TRUE(shell->navigations.empty());
  EXPECT_TRUE(deps->logs.empty());
  EXPECT_TRUE(shared->last_page_alive.get());
  shell->window_url = "about:blank";
  tick();
  EXPECT_EQ(shell->navigations, std::vector<std::string>{"https://tavo.empresa.test"});
}

TEST_F(WatchdogTest, UnparsableSystemAddress_SkipsSilently) {
  Policy p = Policy::defaults();
  p.cloud_url = "nuvem sem esquema";
  shared = std::make_shared<SharedState>(p, io.get_executor());
  // The watchdog holds the SharedState it was built with, so a new policy needs a new watchdog
  // too.
  watchdog = std::make_unique<PageWatchdog>(shared, shell, deps);
  set_state(ConnState::Nuvem);
  alive();
  ticks(9);
  EXPECT_TRUE(shell->navigations.empty());
  EXPECT_TRUE(deps->logs.empty());
}

TEST(PageAliveTest, RecordsNow) {
  asio::io_context io;
  SharedState shared(Policy::defaults(), io.get_executor());
  const auto before = monotonic_now();
  page_alive(shared);
  // The exact instant is unknown, so it is bracketed by two clock readings; equality is allowed
  // because they may coincide.
  ASSERT_TRUE(shared.last_page_alive.get());
  EXPECT_GE(*shared.last_page_alive.get(), before);
  EXPECT_LE(*shared.last_page_alive.get(), monotonic_now());
}

TEST(RestartAppTest, ClearsAndRestartsWhateverTheHelperAndTheBrowserSay) {
  for (const bool helper_up : {true, false}) {
    for (const bool clear_ok : {true, false}) {
      SCOPED_TRACE(std::string("helper ") + (helper_up ? "up" : "down") + ", clear " +
                   (clear_ok ? "ok" : "fails"));
      asio::io_context io;
      FakeShell shell;
      FakeDeps deps;
      deps.helper_up = helper_up;
      // Starting with the tunnel up makes the helper's effect visible: it goes down when the
      // helper answers and stays up when it does not.
      deps.tunnel_up = true;
      if (!clear_ok) shell.clear_result = std::unexpected(std::string("falha ao limpar"));
      test::run_task(io, restart_app(shell, deps));
      EXPECT_EQ(deps.logs,
                std::vector<std::string>{"reinício pedido pelo servidor (nova versão do sistema)"});
      // TunnelDown is requested once even with the helper down, and its failure does not stop the
      // clearing or the restart.
      EXPECT_EQ(deps.calls, std::vector<RequestKind>{RequestKind::TunnelDown});
      EXPECT_EQ(deps.tunnel_up, !helper_up);
      EXPECT_EQ(shell.cleared, 1);
      EXPECT_EQ(shell.restarts, 1);
    }
  }
}

}  // namespace
}  // namespace tavo
