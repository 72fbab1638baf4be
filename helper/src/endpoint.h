// The helper's end of the local IPC endpoint (one backend per OS): a listener that hands out one
// connected caller at a time, and what the server needs of a caller.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

namespace tavo::helper {

class Connection {
 public:
  virtual ~Connection() = default;
  // Full path of the calling process's executable, or why it cannot be told.
  [[nodiscard]] virtual std::expected<std::string, std::string> caller_executable() = 0;
  // Some bytes; eof once the caller has finished writing. Cancellable.
  virtual asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(std::span<char> buffer) = 0;
  // The whole text; a failure (caller gone) is ignored.
  virtual asio::awaitable<void> write_all(std::string_view bytes) = 0;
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

[[nodiscard]] std::unique_ptr<Listener> make_listener(asio::any_io_executor executor, std::string endpoint);

// Whether a caller's executable is the installed client. Linux compares exactly (paths are
// case-sensitive there); Windows takes ASCII letters as equal in either case.
[[nodiscard]] bool caller_matches(std::string_view actual, std::string_view expected);

// The Windows rule on its own: same length, equal byte for byte with A-Z taken as a-z.
[[nodiscard]] bool equal_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace tavo::helper
