// The accept loop and one connection's life: caller check, request line, operation, reply.
#include "helper/src/server.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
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
  // The last reply given at once and its line (the same pong every time): read and written on the
  // connections' thread only.
  std::optional<std::pair<Response, std::string>> last_at_once;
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

// One connection's request line as its bytes come: up to and including the first line feed, or up
// to the end of the stream.
class LineReader {
 public:
  LineReader(ServerState& state, bool check_writer) : budget_(state), check_writer_(check_writer) {}

  // What has arrived already, without waiting; none while more is to come.
  std::optional<LineResult> read_ready(Connection& connection) {
    while (auto chunk = connection.read_ready(buffer_, check_writer_))
      if (auto done = add(*chunk)) return done;
    return std::nullopt;
  }

  // The rest, awaited.
  asio::awaitable<LineResult> read_rest(Connection& connection) {
    while (true) {
      const auto chunk = co_await connection.read_some(buffer_, check_writer_);
      if (auto done = add(chunk)) co_return std::move(*done);
    }
  }

 private:
  std::optional<LineResult> add(const Chunk& chunk) {
    if (!chunk.refused.empty()) return LineResult{std::unexpected(ReadFailure::Refused), chunk.refused};
    const std::string_view bytes(buffer_.data(), chunk.size);
    const auto lf = bytes.find('\n');
    const auto taken = lf == std::string_view::npos ? bytes : bytes.substr(0, lf + 1);
    if (line_.size() + taken.size() > REQUEST_LINE_LIMIT || !budget_.take(taken.size()))
      return LineResult{std::unexpected(ReadFailure::TooLong), {}};
    line_.append(taken);
    if (lf == std::string_view::npos && chunk.ec != asio::error::eof) {
      if (chunk.ec) return LineResult{std::unexpected(ReadFailure::Empty), {}};
      return std::nullopt;
    }
    if (line_.empty() || !text::is_valid_utf8(line_))
      return LineResult{std::unexpected(ReadFailure::Empty), {}};
    return LineResult{std::move(line_), {}};
  }

  std::string line_;
  Budget budget_;
  bool check_writer_;
  std::array<char, 8192> buffer_;  // only what a read has put in is looked at
};

asio::awaitable<LineResult> read_rest_within(Connection& connection, LineReader& reader,
                                             std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (reader.read_rest(connection) || timer.async_wait(kTuple));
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

// What becomes of a connection once its request line is read.
struct Answer {
  enum class Kind { Close, Reply, Pool };
  Kind kind = Kind::Close;
  std::string reply;  // Reply: what is still to be written
  Request request;    // Pool
};

Answer reply_with(const Response& response) { return {Answer::Kind::Reply, encode_response(response), {}}; }

Answer answer(ServerState& state, LineResult read) {
  if (!read.line) {
    switch (read.line.error()) {
      case ReadFailure::Refused:
        state.refusals.refused(read.refused);
        return {};  // closed without a reply
      case ReadFailure::TooLong:
        return reply_with(Response::failure("pedido inválido"));
      case ReadFailure::Empty:
        return reply_with(Response::failure("pedido vazio"));
    }
  }
  auto request = decode_request(*read.line);
  if (!request) return reply_with(Response::failure("pedido inválido"));
  if (state.options.answer_at_once) {
    try {
      if (auto reply = state.options.answer_at_once(*request)) {
        if (!state.last_at_once || state.last_at_once->first != *reply)
          state.last_at_once.emplace(*reply, encode_response(*reply));
        return {Answer::Kind::Reply, state.last_at_once->second, {}};
      }
    } catch (...) {
      return reply_with(Response::failure("erro interno"));
    }
  }
  return {Answer::Kind::Pool, {}, std::move(*request)};
}

// A connection that must wait, on a task of its own: for the rest of its request (`reader`, no
// answer yet) or for the caller to take the rest of its reply.
struct Waiting {
  std::unique_ptr<Connection> connection;
  std::unique_ptr<LineReader> reader;
  std::optional<Answer> answer;  // none while the request line is incomplete
};

void hand_to_pool(std::unique_ptr<Connection> connection, Request request,
                  const std::shared_ptr<ServerState>& state, Slot& slot) {
  // The operation, its reply and the close all happen on the worker pool: the connection goes
  // over with the request, so serving costs one hand-over between threads instead of two.
  asio::post(state->options.pool, [connection = std::move(connection), request = std::move(request), state,
                                   slot = std::move(slot)] {
    connection->write_all_blocking(encode_response(run_operation(state->options, request)));
  });
}

// Everything that needs no waiting, at once: the caller check, the request when it is already
// there, a reply the caller takes at once. None when the connection is done with; else what is
// left for its own task.
std::optional<Waiting> serve_at_once(std::unique_ptr<Connection> connection,
                                     const std::shared_ptr<ServerState>& state, Slot& slot) {
  if (!state->options.refuse_every_caller.empty()) {
    state->refusals.refused(state->options.refuse_every_caller, kUnsafeFolder);
    return std::nullopt;  // closed without a reply
  }
  const bool check = !dev_mode();
  if (check) {
    if (auto caller = connection->check_caller(); !caller) {
      state->refusals.refused(caller.error());
      return std::nullopt;  // closed without a reply
    }
  }
  auto reader = std::make_unique<LineReader>(*state, check);
  auto read = reader->read_ready(*connection);
  if (!read) return Waiting{std::move(connection), std::move(reader), std::nullopt};
  reader.reset();  // its bytes no longer count against the budget
  Answer next = answer(*state, std::move(*read));
  switch (next.kind) {
    case Answer::Kind::Close:
      return std::nullopt;
    case Answer::Kind::Reply:
      next.reply.erase(0, connection->write_ready(next.reply));
      if (next.reply.empty()) return std::nullopt;
      return Waiting{std::move(connection), nullptr, std::move(next)};
    case Answer::Kind::Pool:
      hand_to_pool(std::move(connection), std::move(next.request), state, slot);
      return std::nullopt;
  }
  return std::nullopt;
}

asio::awaitable<void> serve_waiting(Waiting waiting, std::shared_ptr<ServerState> state, Slot slot) {
  Answer next;
  if (waiting.answer) {
    next = std::move(*waiting.answer);
  } else {
    auto read =
        co_await read_rest_within(*waiting.connection, *waiting.reader, state->options.request_deadline);
    waiting.reader.reset();
    next = answer(*state, std::move(read));
  }
  switch (next.kind) {
    case Answer::Kind::Close:
      co_return;
    case Answer::Kind::Reply:
      co_await waiting.connection->write_all(next.reply);
      co_return;
    case Answer::Kind::Pool:
      hand_to_pool(std::move(waiting.connection), std::move(next.request), state, slot);
      co_return;
  }
}

// A connection task must never take the run time down.
asio::awaitable<void> guarded(Waiting waiting, std::shared_ptr<ServerState> state, Slot slot) {
  try {
    co_await serve_waiting(std::move(waiting), std::move(state), std::move(slot));
  } catch (...) {
  }
}

// A connection whose request line is still to come, waited for on the connections' thread with no
// task of its own: a coroutine, its timer race and its hand-overs cost more than a ping itself.
class PendingRequest : public std::enable_shared_from_this<PendingRequest> {
 public:
  PendingRequest(Waiting waiting, std::shared_ptr<ServerState> state, Slot slot,
                 const asio::any_io_executor& executor)
      : waiting_(std::move(waiting)), state_(std::move(state)), slot_(std::move(slot)), deadline_(executor) {}

  // False, with nothing started, when the backend cannot wait so.
  bool start() {
    if (!wait()) return false;
    deadline_.expires_after(state_->options.request_deadline);
    deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || !self->waiting_.connection) return;
      // Also when the wait has just ended with bytes that do not finish the line.
      self->expired_ = true;
      self->waiting_.connection->cancel_wait();
    });
    return true;
  }

  // For a task of its own, when start failed.
  Waiting take_waiting() { return std::move(waiting_); }
  std::optional<Slot> take_slot() { return std::move(slot_); }

 private:
  bool wait() {
    return waiting_.connection->wait_readable(
        [self = shared_from_this()](const asio::error_code& ec) { self->readable(ec); });
  }

  void readable(const asio::error_code& ec) {
    try {
      // Past the deadline, or a fault: as an empty request, like a read that ends so.
      auto read = ec || expired_
                      ? std::optional<LineResult>(LineResult{std::unexpected(ReadFailure::Empty), {}})
                      : waiting_.reader->read_ready(*waiting_.connection);
      if (!read) {
        if (!wait()) done();
        return;
      }
      deadline_.cancel();
      waiting_.reader.reset();  // its bytes no longer count against the budget
      finish(answer(*state_, std::move(*read)));
    } catch (...) {
      done();  // a connection must never take the run time down
    }
  }

  void finish(Answer next) {
    if (!slot_) return done();
    Slot slot = std::move(*slot_);
    slot_.reset();
    switch (next.kind) {
      case Answer::Kind::Close:
        break;
      case Answer::Kind::Reply:
        next.reply.erase(0, waiting_.connection->write_ready(next.reply));
        if (next.reply.empty()) break;
        // The caller takes its reply slowly: the rest on a task of its own.
        asio::co_spawn(deadline_.get_executor(),
                       guarded(Waiting{std::move(waiting_.connection), nullptr, std::move(next)}, state_,
                               std::move(slot)),
                       asio::detached);
        break;
      case Answer::Kind::Pool:
        hand_to_pool(std::move(waiting_.connection), std::move(next.request), state_, slot);
        break;
    }
    done();
  }

  // Closed, its bytes and its place given back now, not when the last handler holding this lets go.
  void done() {
    waiting_.reader.reset();
    waiting_.connection.reset();
    slot_.reset();
  }

  Waiting waiting_;
  std::shared_ptr<ServerState> state_;
  std::optional<Slot> slot_;
  asio::steady_timer deadline_;
  bool expired_ = false;
};

// The rest of a connection that must wait: without a task where the backend allows it.
void keep_waiting(Waiting waiting, const std::shared_ptr<ServerState>& state, Slot slot,
                  const asio::any_io_executor& executor) {
  if (!waiting.answer) {
    auto pending = std::make_shared<PendingRequest>(std::move(waiting), state, std::move(slot), executor);
    if (pending->start()) return;
    waiting = pending->take_waiting();
    std::optional<Slot> taken = pending->take_slot();
    if (taken)
      asio::co_spawn(executor, guarded(std::move(waiting), state, std::move(*taken)), asio::detached);
    return;
  }
  asio::co_spawn(executor, guarded(std::move(waiting), state, std::move(slot)), asio::detached);
}

// The accept loop's end: the shutdown cancels whatever the loop awaits (a race against the shutdown
// on each accept would cost more than serving a ping); `unwatch` ends the watch when the loop ends
// first.
struct LoopStop {
  asio::cancellation_signal stop;
  asio::cancellation_signal unwatch;
};

asio::awaitable<void> cancel_on_shutdown(rt::ShutdownSignal& shutdown, std::shared_ptr<LoopStop> loop) {
  co_await shutdown.wait();
  if (shutdown.raised()) loop->stop.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> accept_loop(rt::ShutdownSignal& shutdown, std::shared_ptr<ServerState> state) {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = make_listener(executor, state->options.endpoint, state->options.expected_caller);
  asio::steady_timer pause(executor);
  while (!shutdown.raised()) {
    if (auto ready = listener->prepare(); !ready) {
      helper_log("falha ao criar o canal: " + ready.error());
      // Cancelled by the shutdown too, so that a helper that never got the endpoint still stops at once.
      pause.expires_after(state->options.create_retry);
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    if (state->in_flight >= MAX_CONNECTIONS_IN_FLIGHT) {
      // Full: the next callers wait in the listen queue. Only under a flood, so a short poll will do.
      pause.expires_after(std::chrono::milliseconds(2));
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    auto accepted = co_await listener->accept();
    if (shutdown.raised()) break;
    if (!accepted) {
      // Dropped silently. A short pause keeps a lasting fault (out of descriptors) from spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(kTuple);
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
    std::optional<Waiting> waiting;
    try {
      waiting = serve_at_once(std::move(*accepted), state, *slot);
    } catch (...) {
      continue;  // a connection must never take the run time down
    }
    if (waiting) keep_waiting(std::move(*waiting), state, std::move(*slot), executor);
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
  const auto loop = std::make_shared<LoopStop>();
  asio::co_spawn(executor, cancel_on_shutdown(shutdown, loop),
                 asio::bind_cancellation_slot(loop->unwatch.slot(), asio::detached));
  auto [failure] = co_await asio::co_spawn(executor, accept_loop(shutdown, state),
                                           asio::bind_cancellation_slot(loop->stop.slot(), kTuple));
  loop->unwatch.emit(asio::cancellation_type::terminal);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavo::helper
