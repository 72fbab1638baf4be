// The helper link on Linux: a Unix stream socket at the endpoint path, one per call.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/src/helper_link/helper_client.h"
#include "app/src/helper_link/helper_exchange.h"
#include "common/runtime/as_tuple.h"

namespace tavo {
namespace {

using asio::local::stream_protocol;
using rt::kTuple;

std::error_code errno_code(int err) { return {err, std::system_category()}; }

// A Unix-socket connect completes or fails at once; a full listen queue shows as EAGAIN, the
// counterpart of a busy pipe.
std::error_code connect_now(stream_protocol::socket& socket, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL: with Linux's 108-byte sun_path, 107 characters pass
  // and 108 are refused, since the copy below would run past the array.
  if (path.size() >= sizeof addr.sun_path) return errno_code(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that a full listen queue returns EAGAIN instead of stalling the executor's
  // thread inside connect.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_code(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return errno_code(err);
  }
  asio::error_code ec;
  // From a successful assign on, the socket owns fd and closes it; after a failed one fd still has
  // to be closed here.
  socket.assign(stream_protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

class UnixHelperLink final : public detail::EndpointLink {
 public:
  UnixHelperLink(std::string endpoint, std::chrono::milliseconds deadline,
                 std::chrono::milliseconds question_deadline)
      : EndpointLink(deadline, question_deadline), endpoint_(std::move(endpoint)) {}

 private:
  asio::awaitable<std::expected<Response, std::string>> open_and_exchange(const Request& request) override {
    const auto executor = co_await asio::this_coro::executor;
    stream_protocol::socket socket(executor);
    for (int retries = 0;; ++retries) {
      const auto ec = connect_now(socket, endpoint_);
      if (!ec) break;
      // Only a full queue is worth waiting for: at most 11 attempts with 10 pauses of 100 ms,
      // about 1 s that counts against the call's deadline. Other errors, such as a missing socket
      // file, end the call at once.
      if (ec == std::errc::resource_unavailable_try_again && retries < HELPER_BUSY_RETRIES) {
        asio::steady_timer pause(executor, HELPER_BUSY_PAUSE);
        co_await pause.async_wait(kTuple);
        continue;
      }
      co_return std::unexpected("serviço auxiliar indisponível (" + ec.message() + ")");
    }
    // Awaited here rather than handed on, because exchange holds references to the socket in this
    // frame and to the request.
    co_return co_await detail::exchange(socket, request);
  }

  std::string endpoint_;
};

}  // namespace

std::unique_ptr<HelperLink> make_helper_link(std::string endpoint) {
  return std::make_unique<UnixHelperLink>(std::move(endpoint), HELPER_CALL_DEADLINE,
                                          HELPER_QUESTION_DEADLINE);
}

std::unique_ptr<HelperLink> make_helper_link_for_test(std::string endpoint,
                                                      std::chrono::milliseconds deadline,
                                                      std::chrono::milliseconds question_deadline) {
  // call takes the smaller of the two for questions, so a deadline of 200 ms also cuts ping to 200
  // ms under the default 5 s.
  return std::make_unique<UnixHelperLink>(std::move(endpoint), deadline, question_deadline);
}

}  // namespace tavo
