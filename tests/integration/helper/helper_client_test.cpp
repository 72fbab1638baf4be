// The client's helper link against small servers on real Unix sockets: replies of every shape,
// a busy endpoint, a silent helper, a missing one, and the two yes-or-no questions.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/src/helper_link/helper_client.h"
#include "tests/support/helper_calls.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Returns a listening descriptor that the caller must close, or -1 with nothing left open. The
// backlog is a parameter because the busy test needs a queue that fills at once.
int listen_at(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed structure and the size less one keep the path terminated by a null byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves one connection: reads the request line, answers `reply` (or nothing), closes.
class OneShotServer {
 public:
  OneShotServer(std::string reply, bool silent = false)
      : path_((dir_ / "helper.sock").string()), fd_(listen_at(path_, 4)) {
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns; the connection waits in the queue until accept takes it.
    thread_ = std::thread([this, reply = std::move(reply), silent] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client has come.
      if (c < 0) return;
      std::string got;
      char ch = 0;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') got += ch;
      // Stored before the reply is sent, so a caller that has its answer finds the request in
      // place. The line feed itself is left out.
      request_ = got;
      if (silent) {
        char sink[64];
        // Keeps the connection open without answering until the client closes it, at which point
        // recv returns 0. The thread's end, and so the join in the destructor, depends on the
        // client hanging up.
        while (::recv(c, sink, sizeof sink, 0) > 0) {
        }
      } else {
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // The order matters: the shutdown wakes a thread still blocked in accept, the join waits for it,
  // and the descriptor is closed once the thread no longer uses it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  const std::string& request() const { return request_; }

 private:
  // Members are built in this order: the path needs the folder, and the socket needs the path. The
  // folder is destroyed last, after the socket has been closed.
  test::TempDir dir_;
  std::string path_;
  int fd_;
  std::string request_;
  std::thread thread_;
};

std::expected<Response, std::string> call_with_deadline(const std::string& path, Request request,
                                                        std::chrono::milliseconds deadline) {
  asio::io_context io;
  // A placeholder that matches no expected error, so a coroutine that ends without assigning a
  // result is noticed.
  std::expected<Response, std::string> result = std::unexpected("não executado");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = make_helper_link_for_test(path, deadline);
        result = co_await link->call(std::move(request));
      },
      asio::detached);
  // Runs until the coroutine has finished, which is why it may hold references to this function's
  // locals.
  io.run();
  return result;
}

TEST(HelperClientTest, SendsOneLineAndReadsTheReplyOfEveryShape) {
  // The expected reply for the "with_data" case, built by hand so that the decoded data is
  // compared with a value and not with its own text.
  Response status{true, "", json::Value::object()};
  (*status.data)["running"] = true;
  struct Case {
    const char* name;
    std::string reply;
    std::expected<Response, std::string> expected;
  };
  // A reply ends at the first line feed or when the server closes, whichever comes first; bytes
  // after the line are dropped. Where the decoder supplies the error, its text is taken from
  // decode_response, while bad UTF-8 has a text of its own.
  const Case cases[] = {
      {"full_line", "{\"ok\":true,\"message\":\"pong\",\"data\":null}\n", Response::success("pong")},
      {"without_line_feed", "{\"ok\":true,\"message\":\"pong\"}", Response::success("pong")},
      {"extra_members", "{\"v\":2,\"ok\":false,\"message\":\"não\",\"x\":[]}\n", Response::failure("não")},
      {"with_data", "{\"ok\":true,\"message\":\"\",\"data\":{\"running\":true}}\n", status},
      {"after_the_line_ignored", "{\"ok\":true,\"message\":\"a\"}\ngarbage", Response::success("a")},
      {"closed_without_reply", "", std::unexpected(decode_response("").error())},
      {"not_utf8", "{\"ok\":true,\"message\":\"\xC3\"}\n",
       std::unexpected("stream did not contain valid UTF-8")},
      {"ok_missing", "{\"message\":\"m\"}\n",
       std::unexpected(decode_response("{\"message\":\"m\"}").error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since one accepts a single connection.
    OneShotServer server(c.reply);
    EXPECT_EQ(test::call_helper(server.path(), Request::tunnel_up("[Interface]\nMTU = 1400\n")), c.expected);
    // The line feeds inside the configuration must arrive escaped. A raw one would end the
    // server's reading early and leave a request cut off after "[Interface]".
    EXPECT_EQ(server.request(), "{\"cmd\":\"tunnel_up\",\"config\":\"[Interface]\\nMTU = 1400\\n\"}");
  }
}

TEST(HelperClientTest, MissingHelperFailsAtOnceWithTheSystemText) {
  test::TempDir dir;
  auto r = test::call_helper((dir / "helper.sock").string(), Request::ping());
  ASSERT_FALSE(r);
  // The folder exists but the socket file does not, so connecting gives ENOENT. The system's own
  // text for it is looked up instead of being written out here.
  EXPECT_EQ(r.error(), "serviço auxiliar indisponível (" + std::system_category().message(ENOENT) + ")");
}

TEST(HelperClientTest, SilentHelperRunsIntoTheDeadline) {
  OneShotServer server("", /*silent=*/true);
  // The server reads the request and then says nothing, so the 300 ms deadline is what ends this
  // call.
  auto r = call_with_deadline(server.path(), Request::ping(), 300ms);
  EXPECT_EQ(r, std::unexpected(std::string("o serviço auxiliar não respondeu")));
}

// ping and tunnel_status have a short deadline of their own; the operations keep the long one. Each
// call races a timer on the same run time, so the order of the deadlines decides, not the load.
TEST(HelperClientTest, SilentHelper_QuestionsGiveUpEarlyOperationsWaitLonger) {
  struct Case {
    Request request;
    bool ends_before_the_timer;
  };
  const Case cases[] = {{Request::ping(), true},
                        {Request::tunnel_status(), true},
                        {Request::tunnel_down(), false},
                        {Request::tunnel_up("[Interface]\n"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(encode_request(c.request));
    OneShotServer server("", /*silent=*/true);
    asio::io_context io;
    // Empty until the race is decided, so a coroutine that never got that far is not mistaken for
    // index 0, the call.
    std::optional<std::size_t> first;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The timer's 1000 ms lies between the two deadlines. A ping gives up at about 100 ms
          // and beats it, while tunnel_down would wait 3000 ms and loses.
          auto link = make_helper_link_for_test(server.path(), 3000ms, 100ms);
          asio::steady_timer timer(co_await asio::this_coro::executor, 1000ms);
          Request request = c.request;
          // The first to finish wins and the other is cancelled. A call that ends with its
          // deadline error still counts as finished, so index 0 means it ended before the timer,
          // not that it succeeded.
          const auto winner =
              co_await (link->call(std::move(request)) || timer.async_wait(asio::use_awaitable));
          first = winner.index();
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first == 0, c.ends_before_the_timer);
  }
}

TEST(HelperClientTest, BusyEndpointIsRetriedTenTimesThenGivenUp) {
  test::TempDir dir;
  const auto path = (dir / "helper.sock").string();
  // With a backlog of 0 the queue is full after very few connections, so the loop below reaches
  // the limit well within its 16 tries.
  const int fd = listen_at(path, 0);
  ASSERT_GE(fd, 0);
  // Fill the listen queue: nobody accepts, so further connects find it full.
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so that connecting to a full queue fails at once instead of hanging the test.
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool queued = ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // Recorded before the check, so the socket whose connection failed is closed at the end as
    // well.
    held.push_back(c);
    if (!queued) break;
  }
  const auto started = std::chrono::steady_clock::now();
  auto r = test::call_helper(path, Request::ping());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "serviço auxiliar indisponível (" + std::system_category().message(EAGAIN) + ")");
  // A lower bound alone: load can make the call slower, but fewer than ten pauses would end it
  // sooner.
  EXPECT_GE(took, 10 * HELPER_BUSY_PAUSE);  // ten pauses before giving up
  for (const int c : held) ::close(c);
  ::close(fd);
}

TEST(HelperClientTest, QuestionsTurnEveryOtherAnswerIntoFalse) {
  struct Case {
    const char* name;
    std::string reply;
    bool available;
    bool running;
  };
  // The two questions read different parts of a reply. Availability follows "ok"; running follows
  // a boolean true in data.running, even when "ok" is false. Anything absent or of another type
  // counts as false.
  const Case cases[] = {
      {"pong", "{\"ok\":true,\"message\":\"pong\",\"data\":null}\n", true, false},
      {"not_ok", "{\"ok\":false,\"message\":\"x\",\"data\":null}\n", false, false},
      {"running_true_but_not_ok", "{\"ok\":false,\"message\":\"\",\"data\":{\"running\":true}}\n", false,
       true},
      {"running_false", "{\"ok\":true,\"message\":\"\",\"data\":{\"running\":false}}\n", true, false},
      {"running_not_boolean", "{\"ok\":true,\"message\":\"\",\"data\":{\"running\":\"yes\"}}\n", true, false},
      {"running_missing", "{\"ok\":true,\"message\":\"\",\"data\":{}}\n", true, false},
      {"data_not_object", "{\"ok\":true,\"message\":\"\",\"data\":true}\n", true, false},
      {"no_reply", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool ask_running : {false, true}) {
      OneShotServer server(c.reply);
      asio::io_context io;
      // Starts as the opposite of the expected answer, so a coroutine that never assigns it fails
      // the test. For "pong", availability should be true and so starts as false.
      bool answer = !(ask_running ? c.running : c.available);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto link = make_helper_link(server.path());
            answer = ask_running ? co_await tunnel_running(*link) : co_await helper_available(*link);
          },
          asio::detached);
      io.run();
      EXPECT_EQ(answer, ask_running ? c.running : c.available);
      // Shows that each question sends its own command, so a right answer cannot come from asking
      // the other one.
      EXPECT_EQ(server.request(), ask_running ? "{\"cmd\":\"tunnel_status\"}" : "{\"cmd\":\"ping\"}");
    }
  }
}

}  // namespace
}  // namespace tavo
