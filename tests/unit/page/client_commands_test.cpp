// The small page commands through the dispatcher, with recording windows, shell and autostart.
#include "app/src/page/client_commands.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <map>
#include <optional>
#include <vector>

#include "tests/support/fake_supervision.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

// Drives the page commands through a real Dispatcher and SharedState, with the window, shell,
// helper, autostart and vault ports replaced by in-memory doubles. Fixture hands those doubles to
// register_client_commands, and its call() sends one command and runs the event loop until it is
// idle. Tests then compare the reply with what the doubles recorded and with the shared status and
// wake signal. State carries over between calls on one Fixture, so the order of calls within a
// test is part of what is tested.
struct RecordingWindows : UiWindows {
  std::vector<std::string> loads;
  bool load_in_main_window(const std::string& url) override {
    loads.push_back(url);
    return true;
  }
};

struct RecordingShell : ShellPort {
  std::vector<std::string> calls;
  asio::awaitable<std::optional<std::string>> main_window_url() override { co_return std::nullopt; }
  asio::awaitable<bool> navigate_main_window(std::string) override { co_return true; }
  void set_tray_tooltip(std::string) override {}
  void emit(std::string, json::Value) override {}
  asio::awaitable<std::expected<void, std::string>> clear_browsing_data() override {
    calls.push_back("clear");
    co_return std::unexpected("falha de teste");  // a failure does not stop the restart
  }
  void restart() override { calls.push_back("restart"); }
};

// Each request is recorded by its command name and then answered with an error, so a command that
// uses this link meets a helper that is not running.
struct RecordingHelper : HelperLink {
  std::vector<std::string> requests;
  asio::awaitable<std::expected<Response, std::string>> call(Request request) override {
    requests.emplace_back(command_name(request.kind));
    co_return std::unexpected("serviço auxiliar parado");
  }
};

// The command wiring only; the store itself is tested against a real keyring elsewhere.
struct MemoryVault : Vault {
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // std::string first.
  std::map<std::string, std::string, std::less<>> entries;
  std::optional<std::string> get(std::string_view entry) override {
    auto it = entries.find(entry);
    // A missing entry gives nullopt, which keeps it distinct from an entry that holds an empty
    // string.
    return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> set(std::string_view entry, std::string_view value) override {
    entries.insert_or_assign(std::string(entry), std::string(value));
    return {};
  }
  void remove(std::string_view entry) override {
    auto it = entries.find(entry);
    // Removing an entry that is not there changes nothing and reports nothing.
    if (it != entries.end()) entries.erase(it);
  }
};

struct MemoryAutostart : Autostart {
  bool enabled = false;
  std::expected<void, std::string> enable() override {
    enabled = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    enabled = false;
    return {};
  }
  std::expected<bool, std::string> is_enabled() override { return enabled; }
};

struct Fixture {
  explicit Fixture(Policy policy = Policy::defaults()) : shared(std::move(policy), io.get_executor()) {
    register_client_commands(dispatcher, {shared, autostart, windows, shell, helper, vault, io.get_executor(),
                                          enrollment_lock, world});
    // Both variables name the same temporary folder, so the log is found under it at
    // Varnel/Tavo/logs/app.log and the tests can read it back.
    env.set("LOCALAPPDATA", dir.path().string());
    env.set("APPDATA", dir.path().string());
  }
  // Sends one command as the packaged local page in the main window and returns its reply.
  // Arguments default to an empty object, for commands that take none.
  CommandResult call(std::string_view name, json::Value args = json::Value::object()) {
    std::optional<CommandResult> out;
    dispatcher.dispatch(Caller{"main", "qrc:/ui/index.html", PageKind::Local}, name, std::move(args),
                        [&](CommandResult r) { out = std::move(r); });
    // run() returns once no work is left, so a command that runs as a coroutine has finished by
    // then. An io_context stays stopped after that, and without restart() the next call's run()
    // would return at once with its command still pending.
    io.run();
    io.restart();
    // value() throws if no reply came, so a command that never answers fails the test instead of
    // yielding an empty result.
    return out.value();
  }
  test::TempDir dir;
  test::ScopedEnv env;
  // Must stay above shared, dispatcher and enrollment_lock: members are built in declaration order
  // and those three take its executor. It is also destroyed after them.
  asio::io_context io;
  SharedState shared;
  Dispatcher dispatcher{io.get_executor()};
  RecordingWindows windows;
  RecordingShell shell;
  RecordingHelper helper;
  MemoryAutostart autostart;
  MemoryVault vault;
  rt::TaskMutex enrollment_lock{io.get_executor()};
  test::FakeDeps world;
};

TEST(ClientCommandsTest, GetStateRetryAndPageAlive) {
  Fixture f;
  f.shared.status.update([](ConnStatus& s) { s.state = ConnState::Direto; });
  // The reply must be the same JSON that the shared status produces itself, so the command adds
  // and drops no fields.
  EXPECT_EQ(*f.call("get_state"), f.shared.status.get().to_json());

  // Both calls come before the signal is consumed. It is a flag and not a counter, so the first
  // try_consume() takes it and the second finds nothing.
  EXPECT_EQ(*f.call("retry_now"), nullptr);
  EXPECT_EQ(*f.call("retry_now"), nullptr);
  EXPECT_TRUE(f.shared.wake.try_consume());
  EXPECT_FALSE(f.shared.wake.try_consume()) << "two retries count as one";

  // Unset until the page reports for the first time, which is what page_alive changes.
  EXPECT_FALSE(f.shared.last_page_alive.get());
  EXPECT_EQ(*f.call("page_alive"), nullptr);
  EXPECT_TRUE(f.shared.last_page_alive.get());
}

TEST(ClientCommandsTest, OpenSystemTargetsByState) {
  Policy p = Policy::defaults();
  p.server_host = "srv.example";
  p.cloud_url = "https://cloud.example/tavo///";
  Fixture f(p);
  for (auto [state, target] : {std::pair{ConnState::Nuvem, "https://cloud.example/tavo/"},
                               std::pair{ConnState::SemAcesso, "https://srv.example"},
                               std::pair{ConnState::Direto, "https://srv.example"}}) {
    // Emptied each round so that the comparison below proves exactly one load for this state.
    f.windows.loads.clear();
    f.shared.status.update([&](ConnStatus& s) { s.state = state; });
    EXPECT_EQ(*f.call("open_system"), nullptr);
    EXPECT_EQ(f.windows.loads, std::vector<std::string>{target}) << conn_state_text(state);
  }

  // A host with spaces cannot form an address. The command still replies with success, but no
  // window is asked to load anything.
  Policy bad = Policy::defaults();
  bad.server_host = "not a host";
  Fixture g(bad);
  EXPECT_EQ(*g.call("open_system"), nullptr);
  EXPECT_TRUE(g.windows.loads.empty());
}

TEST(ClientCommandsTest, FrontLogAndAutostart) {
  Fixture f;
  EXPECT_EQ(*f.call("front_log", {{"message", "olá"}}), nullptr);
  // Only the end of the log is compared, because the text before the closing bracket is not fixed
  // by the test.
  EXPECT_TRUE(test::read_file(f.dir / "Varnel/Tavo/logs/app.log").ends_with("] [página] olá\n"));
  // A forged line stays inside the page's own line; a long message is cut.
  EXPECT_EQ(*f.call("front_log", {{"message", "x\n[1700000000] computador matriculado"}}), nullptr);
  // The line break is written as the two characters backslash and n, so the forged "[1700000000]"
  // entry does not start a line of its own.
  EXPECT_TRUE(test::read_file(f.dir / "Varnel/Tavo/logs/app.log")
                  .ends_with("] [página] x\\n[1700000000] computador matriculado\n"));
  // Ten million characters come in; the log keeps the first FRONT_LOG_MAX_CHARS and marks the cut
  // with an ellipsis.
  EXPECT_EQ(*f.call("front_log", {{"message", std::string(10'000'000, 'a')}}), nullptr);
  EXPECT_TRUE(test::read_file(f.dir / "Varnel/Tavo/logs/app.log")
                  .ends_with("] [página] " + std::string(FRONT_LOG_MAX_CHARS, 'a') + "…\n"));

  // The default policy locks autostart, so the page's request is refused, and the query that
  // follows shows the setting is still off.
  EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}).error(),
            "O início automático é definido pela política da TI.");
  EXPECT_EQ(*f.call("autostart_enabled"), false);

  // With the lock lifted the same request reaches MemoryAutostart, and the query reads the new
  // value back from it.
  Policy open = Policy::defaults();
  open.lock_autostart = false;
  Fixture g(open);
  EXPECT_EQ(*g.call("set_autostart", {{"enabled", true}}), nullptr);
  EXPECT_EQ(*g.call("autostart_enabled"), true);
}

TEST(ClientCommandsTest, OpenExternalRefusals) {
  Fixture f;
  // The two refusals differ: mailto: is a readable address with the wrong scheme, while "a/b" has
  // no scheme and is no address at all.
  EXPECT_EQ(f.call("open_external", {{"url", "mailto:a@b.c"}}).error(), "só links http(s) podem ser abertos");
  EXPECT_EQ(f.call("open_external", {{"url", "a/b"}}).error(), "endereço inválido");
}

TEST(ClientCommandsTest, RestartAppStopsTunnelClearsThenRestartsWhateverFails) {
  Fixture f;
  EXPECT_EQ(*f.call("restart_app"), nullptr);
  // The tunnel request is recorded by world and not by RecordingHelper, so this is the list to
  // check for TunnelDown.
  EXPECT_EQ(f.world.calls, std::vector<RequestKind>{RequestKind::TunnelDown});
  // RecordingShell fails the clearing step on purpose. "restart" must still follow "clear", and
  // the command's reply must still be a success.
  EXPECT_EQ(f.shell.calls, (std::vector<std::string>{"clear", "restart"}));
  EXPECT_EQ(f.world.logs, std::vector<std::string>{"reinício pedido pelo servidor (nova versão do sistema)"});
}

TEST(ClientCommandsTest, EnrollmentThroughTheDispatcher) {
  Fixture f;
  // All three store attempts share this configuration, so their outcomes depend only on the token
  // and on whether prepare_enrollment has run.
  const json::Value config = {{"address", "10.77.0.2/32"},
                              {"server_public_key", "uG7UFWvImxjB2rWGFWe8/Qw5Uf2CFzeu9PYw2vQ+2Ck="},
                              {"endpoints", json::Value::array({"vpn.example:51820"})},
                              {"allowed_ips", json::Value::array({"10.40.8.20/32"})}};
  // The token is long enough here. The refusal comes solely from the missing prepare_enrollment.
  EXPECT_EQ(f.call("store_enrollment", {{"token", std::string(20, 't')}, {"config", config}}).error(),
            "nenhuma matrícula em andamento");
  auto prepared = f.call("prepare_enrollment");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->at("already_enrolled"), false);
  // Nineteen characters are refused and twenty accepted. The refusal does not use up the prepared
  // enrollment, since the next store succeeds without preparing again.
  EXPECT_EQ(f.call("store_enrollment", {{"token", std::string(19, 't')}, {"config", config}}).error(),
            "token inválido");
  auto stored = f.call("store_enrollment", {{"token", std::string(20, 't')}, {"config", config}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(is_enrolled(f.vault));
  // Storing an enrollment also raises the wake signal, as retry_now does.
  EXPECT_TRUE(f.shared.wake.try_consume());

  EXPECT_EQ(*f.call("forget_device"), nullptr);
  EXPECT_FALSE(is_enrolled(f.vault));
  // Stronger than not being enrolled: forgetting must leave no entry of any kind in the vault.
  EXPECT_TRUE(f.vault.entries.empty());
}

}  // namespace
}  // namespace tavo
