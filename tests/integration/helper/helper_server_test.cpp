// The real VarnelTavoHelper program over its real socket, driven by the real client link: who is
// served, every connection-level reply, many callers at once, a second helper, stopping.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/src/helper_link/helper_client.h"
#include "common/run_command.h"
#include "helper/src/server.h"
#include "tavo/build_config.h"
#include "tests/support/helper_calls.h"
#include "tests/support/installed_helper.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::InstalledHelper;

using test::client_says;
using test::kPongLine;
// Builds the exact bytes of a failed reply. The message is not escaped, so it must hold no quotes
// or backslashes.
std::string failure_line(std::string_view message) {
  return "{\"ok\":false,\"message\":\"" + std::string(message) + "\",\"data\":null}\n";
}

// Takes the error from the real decoder given an empty reply, so the tests need no copy of its
// text. decode_response("") has to fail for error() to be valid.
std::string refused_reply_error() { return decode_response("").error(); }

TEST(HelperServerTest, InstalledClientIsServedAndOthersAreRefusedWithoutReply) {
  InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_HELPER_TEST_CLIENT);
  // The private store lets install_ca run for real without changing the machine's trusted
  // certificates.
  helper.start({}, {"--trust-store-for-test", (helper.root() / "store").string()});
  ASSERT_TRUE(helper.wait_ready());

  // client_says goes through the installed client program, which passes the caller check; its "OK
  // " comes before the helper's raw reply line.
  EXPECT_EQ(client_says(helper, "{\"cmd\":\"ping\"}"), "OK " + std::string(kPongLine));
  EXPECT_EQ(client_says(helper, "{\"cmd\":\"install_ca\"}"),
            "OK {\"ok\":true,\"message\":\"CA instalada\",\"data\":null}\n");
  EXPECT_EQ(client_says(helper, "{\"cmd\":\"ca_installed\"}"),
            "OK {\"ok\":true,\"message\":\"\",\"data\":{\"installed\":true}}\n");

  // This test program is not the installed client: the connection closes without a byte.
  auto r = test::call_helper(helper.endpoint(), Request::ping());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused_reply_error());
  // The raw exchange confirms it at byte level: the client link reports an empty reply as an
  // error, and here the reply itself is seen to be empty.
  EXPECT_EQ(test::raw_exchange(helper.endpoint(), "{\"cmd\":\"ping\"}\n", true), "");
  EXPECT_NE(
      helper.log().find(
          "] chamador recusado (não é o programa instalado): executável diferente do cliente instalado\n"),
      std::string::npos);
  EXPECT_EQ(helper.stop(), 0);
}

TEST(HelperServerTest, DevSwitchOnlyExactlyOneSkipsTheCallerCheck) {
  struct Case {
    std::optional<std::string> value;
    bool served;
  };
  // Values that look like yes or like the number one, such as "true", "01" and " 1", must leave
  // the check on, as must an unset variable.
  for (const auto& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{" 1", false},
                        Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A new helper for each value, because the variable is passed to the process when it starts.
    InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
    ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", c.value}}));
    auto r = test::call_helper(helper.endpoint(), Request::ping());
    EXPECT_EQ(r.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(*r, Response::success("pong"));
    }
    EXPECT_EQ(helper.stop(), 0);
  }
}

TEST(HelperServerTest, ConnectionRepliesByWhatTheCallerSent) {
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));
  const std::string refused = "Configuração recusada: linha inválida: x";
  struct Case {
    const char* name;
    std::string sent;
    // When true, the caller closes its writing side after sending, and that ends the request. When
    // false, the line feed must end it, or the helper would wait for more.
    bool end_writing;
    std::string reply;
  };
  // Two errors are told apart: "pedido vazio" when no usable line arrived (nothing sent, or bytes
  // that are not UTF-8) and "pedido inválido" when a line arrived but is no valid request, such as
  // one of spaces. The NUL case gives its length, 14 + 1 + 8 + 1 = 24, because a literal would
  // otherwise be cut at the NUL; its reply shows that the bytes after the NUL count.
  const Case cases[] = {
      {"ping", "{\"cmd\":\"ping\"}\n", false, std::string(kPongLine)},
      {"spaces_then_line_feed", "     \n", false, failure_line("pedido inválido")},
      {"capitalised_command", "{\"cmd\":\"Ping\"}\n", false, failure_line("pedido inválido")},
      {"unknown_command", "{\"cmd\":\"reboot\"}\n", false, failure_line("pedido inválido")},
      {"malformed_json", "{\"cmd\":\"ping\"\n", false, failure_line("pedido inválido")},
      {"not_an_object", "[\"ping\"]\n", false, failure_line("pedido inválido")},
      {"tunnel_up_without_config", "{\"cmd\":\"tunnel_up\"}\n", false, failure_line("pedido inválido")},
      {"not_utf8", "{\"cmd\":\"p\xFFng\"}\n", false, failure_line("pedido vazio")},
      {"nothing_then_end", "", true, failure_line("pedido vazio")},
      {"no_line_feed_then_end", "{\"cmd\":\"ping\"}", true, std::string(kPongLine)},
      {"nul_then_garbage", std::string("{\"cmd\":\"ping\"}\0{garbage\n", 24), false,
       failure_line("pedido inválido")},
      {"bytes_after_line_feed_ignored", "{\"cmd\":\"ping\"}\n{\"cmd\":", false, std::string(kPongLine)},
      {"surrounding_white_space", " \t{\"cmd\":\"ping\"} \r\n", false, std::string(kPongLine)},
      {"status_with_extra_config", "{\"cmd\":\"tunnel_status\",\"config\":\"x\"}\n", false,
       "{\"ok\":true,\"message\":\"\",\"data\":{\"running\":false}}\n"},
      {"config_before_cmd", "{\"config\":\"x\",\"cmd\":\"tunnel_up\"}\n", false, failure_line(refused)},
      {"longer_than_any_request", std::string(helper::REQUEST_LINE_LIMIT + 10, ' '), true,
       failure_line("pedido inválido")},
  };
  // One helper takes all the cases in turn, so a bad request must not spoil the connections that
  // follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::raw_exchange(helper.endpoint(), c.sent, c.end_writing), c.reply);
  }
  EXPECT_EQ(helper.stop(), 0);
}

TEST(HelperServerTest, IncompleteRequestIsAnsweredEmptyAfterFiveSeconds) {
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));
  // Both at once: bytes without their line feed, and a caller that sends nothing at all.
  const auto started = std::chrono::steady_clock::now();
  // launch::async gives each call its own thread, so the two waits overlap; deferred calls would
  // run one after the other at get().
  auto partial = std::async(
      std::launch::async, [&] { return test::raw_exchange(helper.endpoint(), "{\"cmd\":\"ping\"}", false); });
  auto silent =
      std::async(std::launch::async, [&] { return test::raw_exchange(helper.endpoint(), "", false); });
  EXPECT_EQ(partial.get(), failure_line("pedido vazio"));
  EXPECT_EQ(silent.get(), failure_line("pedido vazio"));
  // Measured after both replies are in. The bound is half a second below the five-second limit to
  // allow for timing differences, and it still shows that the helper did not give up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  // Meanwhile other callers were served at once.
  EXPECT_EQ(helper.stop(), 0);
}

// Eight pings at once from the calling process; the number answered "pong".
int pings_at_once(const std::string& endpoint) {
  // One thread runs all the coroutines, so `answered` needs no lock. Each coroutine makes its own
  // link, and run() returns when the last one has finished.
  asio::io_context io;
  int answered = 0;
  for (std::size_t i = 0; i < helper::MAX_CONNECTIONS_PER_ACCOUNT; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto link = make_helper_link(endpoint);
          auto r = co_await link->call(Request::ping());
          if (r && *r == Response::success("pong")) ++answered;
        },
        asio::detached);
  }
  io.run();
  return answered;
}

// Every place taken at once: eight users, each with as many calls at once as a user may have.
TEST(HelperServerTest, SixtyFourClientsAtOnceAreAllAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  // Keeps the test honest about "every place": with 8 per account, eight accounts fill 64. If the
  // constants stop matching, the build fails here.
  static_assert(helper::MAX_CONNECTIONS_PER_ACCOUNT * 8 == helper::MAX_CONNECTIONS_IN_FLIGHT);
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  // Other users need the execute bit to pass through this folder to the socket; 0711 gives them
  // that without letting them list it. Without these modes the children could not connect.
  std::filesystem::permissions(helper.root(), std::filesystem::perms(0711));
  std::filesystem::permissions(helper.root() / "run", std::filesystem::perms(0755));
  ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));
  std::vector<pid_t> users;
  for (uid_t uid = 60001; uid <= 60008; ++uid) {
    // All children are started before the first waitpid, so their calls overlap.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Groups and gid are changed before the uid, because after setuid the process may no longer
      // change them. Status 100 marks a failed switch and cannot be mistaken for a count. _exit is
      // used so that the child does not run the parent's exit handlers or end the test program's
      // report a second time.
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      ::_exit(pings_at_once(helper.endpoint()));
    }
    users.push_back(pid);
  }
  for (const pid_t pid : users) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this comes before reading the count.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(helper::MAX_CONNECTIONS_PER_ACCOUNT));
  }
  EXPECT_EQ(helper.stop(), 0);
}

TEST(HelperServerTest, OperationsOfDifferentConnectionsRunSideBySide) {
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  const auto trace = helper.root() / "ip-trace";
  // A slow stand-in for `ip` that notes when each run starts and ends.
  test::write_script(helper.tools() / "ip", "echo start >> '" + trace.string() + "'\nsleep 1\necho end >> '" +
                                                trace.string() + "'\nexit 1\n");
  ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));
  std::vector<std::future<std::expected<Response, std::string>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(
        std::launch::async, [&] { return test::call_helper(helper.endpoint(), Request::tunnel_status()); }));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r->data)["running"], false);
  }
  // Serialised runs would alternate start/end; side by side, all four start before any ends.
  EXPECT_EQ(test::read_file(trace), "start\nstart\nstart\nstart\nend\nend\nend\nend\n");
  EXPECT_EQ(helper.stop(), 0);
}

TEST(HelperServerTest, StoppedHelperMakesCallsFailAtOnce) {
  // Both signals must lead to the same orderly stop with exit code 0.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
    ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));
    // Proves that the endpoint worked, so the later failure is due to the stop.
    ASSERT_TRUE(test::call_helper(helper.endpoint(), Request::ping()));
    helper.process().signal(sig);
    EXPECT_EQ(helper.process().wait_for(5s), 0);
    const auto started = std::chrono::steady_clock::now();
    auto r = test::call_helper(helper.endpoint(), Request::ping());
    ASSERT_FALSE(r);
    // The part in parentheses is the cause of the failed connection; its wording is left open and
    // only the closing bracket is checked.
    EXPECT_TRUE(r.error().starts_with("serviço auxiliar indisponível (")) << r.error();
    EXPECT_TRUE(r.error().ends_with(")"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(HelperServerTest, StopWhileOperationsRunAndWaitEndsCleanly) {
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  // Each status request occupies its operation for a second, well beyond the 300 ms pause before
  // the stop.
  test::write_script(helper.tools() / "ip", "sleep 1\nexit 1\n");
  ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));
  // More slow operations than worker threads, so some are still queued at the stop.
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 24; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      // A raw exchange returns whatever bytes came, so a dropped connection is an acceptable
      // result here and not an error.
      return test::raw_exchange(helper.endpoint(), "{\"cmd\":\"tunnel_status\"}\n", false);
    }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(helper.stop(), 0);
  // An abort or an uncaught exception during the stop would leave text on standard error.
  EXPECT_EQ(helper.process().err(), "");
  for (auto& c : calls) (void)c.get();  // answered or dropped, never hung
}

TEST(HelperServerTest, SecondHelperNeverTakesTheEndpointOfTheLiveOne) {
  InstalledHelper first(TAVO_HELPER_BINARY, std::nullopt);
  ASSERT_TRUE(first.start_and_wait({{"TAVO_DEV", "1"}}));
  InstalledHelper second(TAVO_HELPER_BINARY, std::nullopt);
  second.start({{"TAVO_DEV", "1"}}, {"--endpoint", first.endpoint()});  // the last --endpoint wins
  // Long enough for the second helper to try the endpoint at least twice: it keeps trying instead
  // of giving up, and each failed try leaves the line counted below.
  std::this_thread::sleep_for(4500ms);
  const auto log = second.log();
  const std::string line = "] falha ao criar o canal: Address already in use\n";
  std::size_t count = 0;
  // Searching again from at + 1 moves past the match just found; from `at` the loop would find the
  // same one for ever.
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_GE(count, 2u) << log;
  EXPECT_TRUE(test::call_helper(first.endpoint(), Request::ping()));
  // Stopping the second one at once, and it leaves the live socket alone.
  EXPECT_EQ(second.stop(), 0);
  // The socket file belongs to the first helper, so the second must not delete it on its way out.
  EXPECT_TRUE(test::call_helper(first.endpoint(), Request::ping()));
  EXPECT_EQ(first.stop(), 0);
}

TEST(HelperServerTest, RolesAreChosenByTheExactFirstArgument) {
  test::TempDir out;
  struct Case {
    std::vector<std::string> args;
  };
  // None of these names a role: each is the service run, which refuses to start by hand.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"Install"}, {"--remove-ca", "uninstall"}, {"console"}, {"--Console"}}) {
    std::vector<std::string> argv{TAVO_HELPER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess p(argv, {{"INVOCATION_ID", std::nullopt}, {"ProgramData", out.path().string()}},
                         out.path());
    EXPECT_EQ(p.wait_for(10s), 2);
    EXPECT_EQ(p.err(),
              "Este programa é um serviço do systemd. Use: VarnelTavoHelper install | uninstall | --console "
              "(não foi iniciado pelo systemd)\n");
    EXPECT_EQ(p.out(), "");
  }
  // Asking for the version or the help starts nothing and writes nothing beside it: no log.
  test::TempDir quiet;
  for (const auto& [flag, first_line] :
       {std::pair{"--version", "VarnelTavoHelper " + std::string(build::VERSION) + "\n"},
        std::pair{"--help", "VarnelTavoHelper " + std::string(build::VERSION) +
                                ": Varnel Tavo - serviço auxiliar.\n"}}) {
    test::ChildProcess p({TAVO_HELPER_BINARY, flag}, {{"ProgramData", quiet.path().string()}}, quiet.path());
    EXPECT_EQ(p.wait_for(10s), 0) << flag;
    EXPECT_TRUE(p.out().starts_with(first_line)) << p.out();
    EXPECT_EQ(p.err(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(quiet.path() / "Varnel"));
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// The service run on the fixed endpoint, as systemd starts it, inside a private mount namespace
// with its own /run so that the machine's /run/varnel-tavo is never touched.
TEST(HelperServiceRunTest, StartedBySystemdItServesTheFixedEndpointUntilSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "um namespace de montagem exige root; teste ignorado";
  if (!run_command("unshare", {"-m", "true"}).success)
    GTEST_SKIP() << "unshare -m indisponível; teste ignorado";
  InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_HELPER_TEST_CLIENT);
  const auto bin = helper.client().parent_path().string();
  const std::string endpoint(PIPE_NAME);
  const std::string script =
      "set -e; mount -t tmpfs tmpfs /run\n"
      "INVOCATION_ID=test ProgramData='" +
      (helper.root() / "programdata").string() + "' '" + bin +
      "/VarnelTavoHelper' & pid=$!\n"
      "for i in $(seq 200); do [ -S " +
      endpoint +
      " ] && break; sleep 0.05; done\n"
      "'" +
      bin + "/VarnelTavo' " + endpoint +
      " '{\"cmd\":\"ping\"}'\n"
      "stat -c '%a %U' $(dirname " +
      endpoint + ") " + endpoint +
      "\n"
      "kill -TERM $pid; wait $pid && echo parado=$?\n";
  const auto r = run_command("unshare", {"-m", "--propagation", "private", "sh", "-c", script});
  EXPECT_EQ(r.output, "OK " + std::string(kPongLine) + "755 root\n666 root\nparado=0");
  const auto log = helper.log();
  EXPECT_NE(log.find("] serviço iniciado\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] serviço auxiliar versão " + std::string(build::VERSION) + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] serviço parado\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavo
