// The client's link to the helper service: one request and one reply per connection, nothing kept.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/helper_protocol.h"

namespace tavo {

// How long one exchange may take, from opening the endpoint to the reply (tunnel_up can take
// more than 10 s in the helper).
inline constexpr std::chrono::seconds HELPER_CALL_DEADLINE{45};
// ping and tunnel_status are asked in every supervisor cycle and answered at once by a working
// helper: one that accepts and never answers must not hold each cycle for the whole 45 s.
inline constexpr std::chrono::seconds HELPER_QUESTION_DEADLINE{5};
// Opening an endpoint that is momentarily busy: retries and the pause before each.
inline constexpr int HELPER_BUSY_RETRIES = 10;
inline constexpr std::chrono::milliseconds HELPER_BUSY_PAUSE{100};

class HelperLink {
 public:
  virtual ~HelperLink() = default;
  // One exchange: the helper's Response (whatever "ok" says) or an error text.
  virtual asio::awaitable<std::expected<Response, std::string>> call(Request request) = 0;
};

// ping answered with "ok" true; false on every error.
[[nodiscard]] asio::awaitable<bool> helper_available(HelperLink& link);
// tunnel_status answered with "data" {"running": true}; false otherwise ("ok" is not looked at).
[[nodiscard]] asio::awaitable<bool> tunnel_running(HelperLink& link);

// The real link over the OS endpoint (Linux: the Unix socket; Windows: the named pipe).
[[nodiscard]] std::unique_ptr<HelperLink> make_helper_link(std::string endpoint = std::string(PIPE_NAME));
// The same with other deadlines, for tests of a silent helper.
[[nodiscard]] std::unique_ptr<HelperLink> make_helper_link_for_test(
    std::string endpoint, std::chrono::milliseconds deadline,
    std::chrono::milliseconds question_deadline = HELPER_QUESTION_DEADLINE);

}  // namespace tavo
