// The helper's end of the local IPC endpoint (one backend per OS): a listener that hands out one
// connected caller at a time, and what the server needs of a caller.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

namespace tavo::helper {

// What one read brought.
struct Chunk {
  asio::error_code ec;  // eof once the caller has finished writing
  std::size_t size = 0;
  // Non-empty when the writer of these bytes was checked and is not the installed client: why.
  std::string refused;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Whether the process that connected is the installed client; why not when it is not.
  [[nodiscard]] virtual std::expected<void, std::string> check_caller() = 0;
  // The account of the process that connected, as the OS saw it connect (a uid here, a SID on
  // Windows); empty when the OS does not tell. Cheap: read before anything else is done.
  [[nodiscard]] virtual std::string caller_account() = 0;
  // Some bytes. With `check_writer`, the backend also checks the process that wrote these very
  // bytes, where the OS tells it, so that a connection handed on after the first check gains
  // nothing. Cancellable.
  virtual asio::awaitable<Chunk> read_some(std::span<char> buffer, bool check_writer) = 0;
  // The same without waiting: none when nothing has arrived yet, or when the backend cannot tell
  // without waiting (then read_some is the way).
  [[nodiscard]] virtual std::optional<Chunk> read_ready(std::span<char> buffer, bool check_writer) = 0;
  // Calls `ready` on the connections' thread once bytes (or the end) may be there to read, with the
  // error that ended the wait instead (cancel_wait, a fault); false when the backend cannot wait so
  // (then read_some is the way). Costs no task of its own, so a request that comes a moment after
  // its connect is not dearer than one already there.
  [[nodiscard]] virtual bool wait_readable(std::function<void(asio::error_code)> ready) {
    (void)ready;
    return false;
  }
  // Ends a wait_readable early: its `ready` gets operation_aborted.
  virtual void cancel_wait() {}
  // The whole text; a failure (caller gone) is ignored.
  virtual asio::awaitable<void> write_all(std::string_view bytes) = 0;
  // What the caller takes at once, without waiting: how many bytes are done with (all of them
  // when the caller is gone, the failure ignored as in write_all); write_all takes the rest.
  [[nodiscard]] virtual std::size_t write_ready(std::string_view bytes) = 0;
  // The same from a worker thread, blocking it until written (a reply is one short line).
  virtual void write_all_blocking(std::string_view bytes) = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Gets the endpoint ready for the next caller: Windows creates a fresh pipe instance each time,
  // Unix binds its socket once. Fails, with the system's reason, while another live process owns
  // the endpoint; never takes it away from that process.
  [[nodiscard]] virtual std::expected<void, std::string> prepare() = 0;
  // The next caller. Cancellable (the shutdown races it).
  virtual asio::awaitable<std::expected<std::unique_ptr<Connection>, asio::error_code>> accept() = 0;
};

// `expected_caller`: the full path of the installed client, the only program served.
[[nodiscard]] std::unique_ptr<Listener> make_listener(asio::any_io_executor executor, std::string endpoint,
                                                      std::string expected_caller);

// Whether the installed client may be trusted as the caller to serve: it and its folder belong to
// the system's administrator (or to the helper's own user) and no one else can change them.
// Why not, as a lower-case phrase, when they may not. One backend per OS.
[[nodiscard]] std::expected<void, std::string> check_installed_client(const std::string& path);

// The Windows rule for executable paths: same length, equal byte for byte with A-Z taken as a-z.
[[nodiscard]] bool equal_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace tavo::helper
