// serve in this process with handlers of the test's choosing: an operation that ends abnormally,
// the caller check against this test program, and a shutdown while idle.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "helper/src/context.h"
#include "helper/src/endpoint.h"
#include "helper/src/server.h"
#include "tests/support/helper_calls.h"
#include "tests/support/installed_helper.h"

namespace tavo::helper {
namespace {

using namespace std::chrono_literals;

// serve on its own threads until the fixture ends.
class InProcessServer {
 public:
  // serve runs as a coroutine on thread_, and pool_ is handed to it as the executor for
  // operations. The socket path is built from dir_, which is declared before endpoint_ and so
  // exists by then.
  InProcessServer(std::function<Response(const Request&)> handler, std::string expected_caller)
      : endpoint_((dir_ / "helper.sock").string()) {
    ServeOptions options;
    options.endpoint = endpoint_;
    options.expected_caller = std::move(expected_caller);
    options.handler = std::move(handler);
    options.pool = pool_.get_executor();
    // The completion handler sets returned_ whether serve ended normally or by an exception.
    asio::co_spawn(io_, serve(shutdown_, std::move(options)),
                   [this](const std::exception_ptr&) { returned_ = true; });
    // Started after co_spawn has queued the work, because run() returns at once when there is
    // none.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The signal comes first: without it serve would not end, run() would not return and the join
  // would hang. The idle test has raised it already, so raise must accept a second call.
  ~InProcessServer() {
    shutdown_.raise();
    thread_.join();
    pool_.stop();
    pool_.join();
  }
  const std::string& endpoint() const { return endpoint_; }
  rt::ShutdownSignal& shutdown() { return shutdown_; }
  bool returned() const { return returned_; }
  void join() { thread_.join(); }

 private:
  test::TempDir dir_;
  test::ScopedEnv env_;
  std::string endpoint_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  rt::ShutdownSignal shutdown_;
  // Atomic because the server thread writes it while the test thread reads it.
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

bool wait_ready(const std::string& endpoint) {
  // Up to 500 tries with 10 ms between them, about 5 s plus the time of the probes; one last probe
  // gives the result.
  for (int i = 0; i < 500 && !test::endpoint_answers(endpoint); ++i) std::this_thread::sleep_for(10ms);
  return test::endpoint_answers(endpoint);
}

TEST(ServeTest, OperationThatEndsAbnormallyIsAnsweredInternalError) {
  test::ScopedEnv env;
  // The expected caller is empty, so the check has to be skipped for this test program to be
  // served.
  env.set("TAVO_DEV", "1");
  InProcessServer server(
      [](const Request& r) -> Response {
        if (r.kind == RequestKind::TunnelDown) throw std::runtime_error("falhou");
        return Response::success("pong");
      },
      "");
  ASSERT_TRUE(wait_ready(server.endpoint()));
  EXPECT_EQ(test::call_helper(server.endpoint(), Request::tunnel_down()), Response::failure("erro interno"));
  // The same server must still answer after a handler has thrown.
  EXPECT_EQ(test::call_helper(server.endpoint(), Request::ping()), Response::success("pong"));
}

TEST(ServeTest, CallerCheckComparesTheExecutableFile) {
  test::ScopedEnv env;
  env.unset("TAVO_DEV");
  const auto self = own_executable_path().string();
  auto upper = self;
  // Turns a final "t" into "T". The cast is needed because toupper is undefined for negative
  // values; the assertion below catches a name whose last character has no other case.
  upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())));
  ASSERT_NE(upper, self);
  // File names on Linux are case-sensitive, so the changed path is not this program and its call
  // must get no reply.
  for (const auto& [expected, served] : {std::pair{self, true}, std::pair{upper, false}}) {
    InProcessServer server([](const Request&) { return Response::success("pong"); }, expected);
    ASSERT_TRUE(wait_ready(server.endpoint()));
    EXPECT_EQ(test::call_helper(server.endpoint(), Request::ping()).has_value(), served);
  }
}

TEST(ServeTest, ShutdownWhileIdleEndsServeAtOnce) {
  auto server =
      std::make_unique<InProcessServer>([](const Request&) { return Response::success("pong"); }, "");
  ASSERT_TRUE(wait_ready(server->endpoint()));
  const auto endpoint = server->endpoint();
  server->shutdown().raise();
  // Waits at most about 2 s, which no open connection can prolong here.
  for (int i = 0; i < 200 && !server->returned(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server->returned());
  EXPECT_FALSE(std::filesystem::exists(endpoint));  // the socket goes with the server
}

TEST(ServeTest, WindowsCallerRuleTakesAsciiLettersInEitherCase) {
  EXPECT_TRUE(equal_ascii_nocase("C:\\Program Files\\Varnel\\VarnelTavo.exe",
                                 "c:\\program files\\varnel\\VARNELTAVO.EXE"));
  // "çã" and "ÇÃ" differ in bytes outside ASCII, which are compared as they are.
  EXPECT_FALSE(equal_ascii_nocase("C:\\Ação\\VarnelTavo.exe", "C:\\AÇÃO\\VarnelTavo.exe"));
  // A path that is merely the start of the other is not equal.
  EXPECT_FALSE(equal_ascii_nocase("C:\\a\\VarnelTavo.exe", "C:\\a\\VarnelTavo.ex"));
}

}  // namespace
}  // namespace tavo::helper
