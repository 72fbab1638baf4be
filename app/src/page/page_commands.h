// The page command table, argument checking and the dispatcher that runs command bodies.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/src/page/permissions.h"
#include "common/json.h"

namespace tavo {

enum class RunsOn { Ui, Task };
enum class ArgType { String, Boolean, UnsignedInteger, Object };

struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool required = true;  // an optional argument may also be null
};

struct CommandSpec {
  std::string_view name;
  RunsOn runs;
  std::span<const ArgSpec> args;
};

// Every command the client offers to pages, in table order.
[[nodiscard]] std::span<const CommandSpec> command_table();
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// The shell's own argument error when a required argument is missing or one has the wrong type.
// Arguments not in the table are ignored; a call without arguments may pass null.
[[nodiscard]] std::expected<void, std::string> check_arguments(const CommandSpec& spec,
                                                               const json::Value& args);

// The most a page may send as one call's arguments (their JSON text) or as the name of an event to
// listen to, in UTF-8 bytes. More is refused before it is read.
inline constexpr std::size_t ARGS_MAX_BYTES = 1024 * 1024;
// Command names are never longer: a longer one is refused before it is read.
inline constexpr std::size_t COMMAND_NAME_MAX = 64;

// The shell's own errors.
[[nodiscard]] std::string unknown_command_error(std::string_view name);
[[nodiscard]] std::string refused_error(std::string_view name);
[[nodiscard]] std::string unavailable_error(std::string_view name);
inline constexpr std::string_view TOO_LARGE_ERROR = "argumentos grandes demais";

// Who is calling: the window's label and the address of the calling document.
struct Caller {
  std::string window_label;
  std::string page_url;
  PageKind page = PageKind::Foreign;
};

// The checks that need no arguments, in the dispatcher's order: the name, the caller's grant, then
// the size of the arguments' text (`args_bytes`). The shell runs them before it parses anything.
[[nodiscard]] std::expected<void, std::string> admit_call(const Caller& caller, std::string_view name,
                                                          std::size_t args_bytes);

using CommandResult = std::expected<json::Value, std::string>;
// Called exactly once; for task commands on a run-time thread (the shell posts it back).
using Reply = std::function<void(CommandResult)>;
using UiBody = std::function<CommandResult(const Caller&, const json::Value& args)>;
using TaskBody = std::function<asio::awaitable<CommandResult>(Caller, json::Value args)>;

class Dispatcher {
 public:
  explicit Dispatcher(asio::any_io_executor tasks) : tasks_(std::move(tasks)) {}

  // A body for a command of the table; the kind must match its RunsOn.
  void set_ui_body(std::string_view name, UiBody body);
  void set_task_body(std::string_view name, TaskBody body);

  // Checks the name, the caller's grant and the arguments before any body runs; a UI command
  // runs at once, a task command is started on the run time.
  void dispatch(Caller caller, std::string_view name, json::Value args, Reply reply) const;

 private:
  asio::any_io_executor tasks_;
  std::map<std::string, UiBody, std::less<>> ui_;
  std::map<std::string, TaskBody, std::less<>> task_;
};

}  // namespace tavo
