// The part of one helper exchange that any byte stream shares: request out, reply line in.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/src/helper_link/helper_client.h"
#include "common/helper_protocol.h"
#include "common/text.h"

namespace tavo::detail {

// Writes the request line, reads up to the first line feed or the end of the stream, and parses
// the reply. Errors: the system's text, "stream did not contain valid UTF-8", or the JSON reader's.
template <typename Stream>
asio::awaitable<std::expected<Response, std::string>> exchange(Stream& stream, const Request& request) {
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  const std::string line = encode_request(request);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(line), tuple);
  // A helper that refused the caller may close before the request is written: what it said (nothing)
  // is still read, so that case ends like every refusal, with an empty reply.
  if (wec && wec != asio::error::broken_pipe && wec != asio::error::connection_reset)
    co_return std::unexpected(wec.message());

  std::string reply;
  std::array<char, 8192> buffer{};
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), tuple);
    const std::string_view chunk(buffer.data(), n);
    if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      reply.append(chunk.substr(0, lf + 1));
      break;
    }
    reply.append(chunk);
    // A Unix socket closed with our request unread reports a reset, a pipe closed by the server
    // a broken pipe: for the client both are the end of the stream.
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      break;
    if (ec) co_return std::unexpected(ec.message());
  }
  if (!text::is_valid_utf8(reply)) co_return std::unexpected("stream did not contain valid UTF-8");
  co_return decode_response(reply);
}

// A link over one kind of OS endpoint: the backend opens the endpoint and makes the exchange; the
// deadline of each call is the same for all of them.
class EndpointLink : public HelperLink {
 public:
  EndpointLink(std::chrono::milliseconds deadline, std::chrono::milliseconds question_deadline)
      : deadline_(deadline), question_deadline_(question_deadline) {}

  asio::awaitable<std::expected<Response, std::string>> call(Request request) final;

 protected:
  // Cancelled when the deadline passes first; the endpoint closes with the coroutine's frame.
  virtual asio::awaitable<std::expected<Response, std::string>> open_and_exchange(const Request& request) = 0;

 private:
  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds question_deadline_;
};

}  // namespace tavo::detail
