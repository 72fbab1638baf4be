// The accept loop and one connection's life: caller check, request line, operation, reply.
#include "helper/src/server.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/logs.h"
#include "common/text.h"
#include "helper/src/endpoint.h"

namespace tavo::helper {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class ReadFailure { Empty, TooLong };

// Bytes up to and including the first line feed, or up to the end of the stream.
asio::awaitable<std::expected<std::string, ReadFailure>> read_line(Connection& connection) {
  std::string line;
  std::array<char, 8192> buffer{};
  while (true) {
    auto [ec, n] = co_await connection.read_some(buffer);
    const std::string_view chunk(buffer.data(), n);
    if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
    if (line.size() > REQUEST_LINE_LIMIT) co_return std::unexpected(ReadFailure::TooLong);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ReadFailure::Empty);
  }
  if (line.empty() || !text::is_valid_utf8(line)) co_return std::unexpected(ReadFailure::Empty);
  co_return line;
}

asio::awaitable<std::expected<std::string, ReadFailure>> read_line_within(
    Connection& connection, std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (read_line(connection) || timer.async_wait(kTuple));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::unexpected(ReadFailure::Empty);
}

Response run_operation(const ServeOptions& options, const Request& request) {
  try {
    return options.handler(request);
  } catch (...) {
    return Response::failure("erro interno");
  }
}

asio::awaitable<void> handle_connection(std::unique_ptr<Connection> connection,
                                        std::shared_ptr<const ServeOptions> options) {
  if (!dev_mode()) {
    const auto caller = connection->caller_executable();
    if (!caller || !caller_matches(*caller, options->expected_caller)) {
      helper_log("chamador recusado (não é o programa instalado)");
      co_return;  // closed without a reply
    }
  }
  const auto line = co_await read_line_within(*connection, options->request_deadline);
  std::optional<Response> reply;
  if (!line) {
    reply = Response::failure(line.error() == ReadFailure::TooLong ? "pedido inválido" : "pedido vazio");
  } else if (auto request = decode_request(*line); !request) {
    reply = Response::failure("pedido inválido");
  } else {
    // The operation, its reply and the close all happen on the worker pool: the connection goes
    // over with the request, so serving costs one hand-over between threads instead of two.
    asio::post(options->pool, [connection = std::move(connection), request = std::move(*request), options] {
      connection->write_all_blocking(encode_response(run_operation(*options, request)));
    });
    co_return;
  }
  co_await connection->write_all(encode_response(*reply));
}

// A connection task must never take the run time down.
asio::awaitable<void> guarded(std::unique_ptr<Connection> connection,
                              std::shared_ptr<const ServeOptions> options) {
  try {
    co_await handle_connection(std::move(connection), std::move(options));
  } catch (...) {
  }
}

}  // namespace

bool dev_mode() {
  const char* v = std::getenv("TAVO_DEV");
  return v != nullptr && std::string_view(v) == "1";
}

asio::awaitable<void> serve(rt::ShutdownSignal& shutdown, ServeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const auto shared = std::make_shared<const ServeOptions>(std::move(options));
  auto listener = make_listener(executor, shared->endpoint);
  asio::steady_timer pause(executor);
  while (!shutdown.raised()) {
    if (auto ready = listener->prepare(); !ready) {
      helper_log("falha ao criar o canal: " + ready.error());
      pause.expires_after(shared->create_retry);
      // Watched here too, so that a helper that never got the endpoint still stops at once.
      (void)co_await (pause.async_wait(kTuple) || shutdown.wait());
      continue;
    }
    auto next = co_await (listener->accept() || shutdown.wait());
    if (next.index() == 1) break;
    auto& accepted = std::get<0>(next);
    if (!accepted) {
      // Dropped silently. A short pause keeps a lasting fault (out of descriptors) from spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      (void)co_await (pause.async_wait(kTuple) || shutdown.wait());
      continue;
    }
    asio::co_spawn(executor, guarded(std::move(*accepted), shared), asio::detached);
  }
}

}  // namespace tavo::helper
