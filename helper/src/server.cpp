// The accept loop and one connection's life: caller check, request line, operation, reply.
#include "helper/src/server.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/as_tuple.h"
#include "common/text.h"
#include "helper/src/endpoint.h"
#include "helper/src/helper_log.h"

namespace tavo::helper {
namespace {

using namespace asio::experimental::awaitable_operators;
using rt::kTuple;
constexpr std::string_view kRefused = "chamador recusado (não é o programa instalado)";
constexpr std::string_view kTooMany = "chamador recusado (conexões demais do mesmo usuário)";
constexpr std::string_view kUnsafeFolder = "chamador recusado (pasta de dados insegura)";

// "chamador recusado" at most once a second: a flood of refused callers must not fill the disk.
// The next line written says how many were left out.
class RefusalLog {
 public:
  void refused(std::string_view reason, std::string_view head = kRefused) {
    std::string line;
    {
      const std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (now < next_) {
        ++suppressed_;
        return;
      }
      next_ = now + std::chrono::seconds(1);
      line = std::string(head) + ": " + std::string(reason);
      if (suppressed_ != 0) line += "; mais " + std::to_string(suppressed_) + " recusas omitidas";
      suppressed_ = 0;
    }
    helper_log(line);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_{};
  std::uint64_t suppressed_ = 0;
};

// What every connection of one run of serve shares.
struct ServerState {
  ServeOptions options;
  RefusalLog refusals;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> buffered{0};
  std::mutex accounts_mutex;
  std::unordered_map<std::string, std::size_t> per_account;  // connections in flight per account
};

// One connection's place among MAX_CONNECTIONS_IN_FLIGHT and among its account's
// MAX_CONNECTIONS_PER_ACCOUNT; given back from whichever thread ends it.
class Slot {
 public:
  // None when the account already holds all of its places.
  static std::optional<Slot> take(std::shared_ptr<ServerState> state, std::string account) {
    {
      const std::lock_guard lock(state->accounts_mutex);
      auto& held = state->per_account[account];
      if (held >= MAX_CONNECTIONS_PER_ACCOUNT) return std::nullopt;
      ++held;
    }
    return Slot(std::move(state), std::move(account));
  }
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (!state_) return;
    --state_->in_flight;
    const std::lock_guard lock(state_->accounts_mutex);
    if (auto it = state_->per_account.find(account_); it != state_->per_account.end() && --it->second == 0)
      state_->per_account.erase(it);
  }

 private:
  Slot(std::shared_ptr<ServerState> state, std::string account)
      : state_(std::move(state)), account_(std::move(account)) {
    ++state_->in_flight;
  }
  std::shared_ptr<ServerState> state_;
  std::string account_;
};

// Request bytes of one connection, counted against BUFFERED_BYTES_LIMIT until the read ends.
class Budget {
 public:
  explicit Budget(ServerState& state) : state_(state) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  ~Budget() { state_.buffered -= held_; }
  [[nodiscard]] bool take(std::size_t n) {
    if (state_.buffered.fetch_add(n) + n > BUFFERED_BYTES_LIMIT) {
      state_.buffered -= n;
      return false;
    }
    held_ += n;
    return true;
  }

 private:
  ServerState& state_;
  std::size_t held_ = 0;
};

enum class ReadFailure { Empty, TooLong, Refused };

struct LineResult {
  std::expected<std::string, ReadFailure> line;
  std::string refused;  // why the writer was refused
};

// Bytes up to and including the first line feed, or up to the end of the stream.
asio::awaitable<LineResult> read_line(Connection& connection, ServerState& state, bool check_writer) {
  std::string line;
  Budget budget(state);
  std::array<char, 8192> buffer{};
  while (true) {
    const auto chunk = co_await connection.read_some(buffer, check_writer);
    if (!chunk.refused.empty()) co_return LineResult{std::unexpected(ReadFailure::Refused), chunk.refused};
    const std::string_view bytes(buffer.data(), chunk.size);
    const auto lf = bytes.find('\n');
    const auto taken = lf == std::string_view::npos ? bytes : bytes.substr(0, lf + 1);
    if (line.size() + taken.size() > REQUEST_LINE_LIMIT || !budget.take(taken.size()))
      co_return LineResult{std::unexpected(ReadFailure::TooLong), {}};
    line.append(taken);
    if (lf != std::string_view::npos || chunk.ec == asio::error::eof) break;
    if (chunk.ec) co_return LineResult{std::unexpected(ReadFailure::Empty), {}};
  }
  if (line.empty() || !text::is_valid_utf8(line))
    co_return LineResult{std::unexpected(ReadFailure::Empty), {}};
  co_return LineResult{std::move(line), {}};
}

asio::awaitable<LineResult> read_line_within(Connection& connection, ServerState& state, bool check_writer) {
  asio::steady_timer timer(co_await asio::this_coro::executor, state.options.request_deadline);
  auto result = co_await (read_line(connection, state, check_writer) || timer.async_wait(kTuple));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return LineResult{std::unexpected(ReadFailure::Empty), {}};
}

Response run_operation(const ServeOptions& options, const Request& request) {
  try {
    return options.handler(request);
  } catch (...) {
    return Response::failure("erro interno");
  }
}

asio::awaitable<void> handle_connection(std::unique_ptr<Connection> connection,
                                        std::shared_ptr<ServerState> state, Slot slot) {
  if (!state->options.refuse_every_caller.empty()) {
    state->refusals.refused(state->options.refuse_every_caller, kUnsafeFolder);
    co_return;  // closed without a reply
  }
  const bool check = !dev_mode();
  if (check) {
    if (auto caller = connection->check_caller(); !caller) {
      state->refusals.refused(caller.error());
      co_return;  // closed without a reply
    }
  }
  auto read = co_await read_line_within(*connection, *state, check);
  std::optional<Response> reply;
  if (!read.line) {
    switch (read.line.error()) {
      case ReadFailure::Refused:
        state->refusals.refused(read.refused);
        co_return;
      case ReadFailure::TooLong:
        reply = Response::failure("pedido inválido");
        break;
      case ReadFailure::Empty:
        reply = Response::failure("pedido vazio");
        break;
    }
  } else if (auto request = decode_request(*read.line); !request) {
    reply = Response::failure("pedido inválido");
  } else {
    // The operation, its reply and the close all happen on the worker pool: the connection goes
    // over with the request, so serving costs one hand-over between threads instead of two.
    asio::post(state->options.pool, [connection = std::move(connection), request = std::move(*request), state,
                                     slot = std::move(slot)] {
      connection->write_all_blocking(encode_response(run_operation(state->options, request)));
    });
    co_return;
  }
  co_await connection->write_all(encode_response(*reply));
}

// A connection task must never take the run time down.
asio::awaitable<void> guarded(std::unique_ptr<Connection> connection, std::shared_ptr<ServerState> state,
                              Slot slot) {
  try {
    co_await handle_connection(std::move(connection), std::move(state), std::move(slot));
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
  const auto state = std::make_shared<ServerState>();
  state->options = std::move(options);
  auto listener = make_listener(executor, state->options.endpoint, state->options.expected_caller);
  asio::steady_timer pause(executor);
  while (!shutdown.raised()) {
    if (auto ready = listener->prepare(); !ready) {
      helper_log("falha ao criar o canal: " + ready.error());
      pause.expires_after(state->options.create_retry);
      // Watched here too, so that a helper that never got the endpoint still stops at once.
      (void)co_await (pause.async_wait(kTuple) || shutdown.wait());
      continue;
    }
    if (state->in_flight >= MAX_CONNECTIONS_IN_FLIGHT) {
      // Full: the next callers wait in the listen queue. Only under a flood, so a short poll will do.
      pause.expires_after(std::chrono::milliseconds(2));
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
    // One user's connections cannot hold every place: those over its share are closed at once,
    // and the queue behind them (another user's client among it) moves on.
    auto account = (*accepted)->caller_account();
    auto slot = Slot::take(state, account);
    if (!slot) {
      state->refusals.refused(account.empty() ? "usuário desconhecido" : account, kTooMany);
      continue;
    }
    asio::co_spawn(executor, guarded(std::move(*accepted), state, std::move(*slot)), asio::detached);
  }
}

}  // namespace tavo::helper
