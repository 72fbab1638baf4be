// The page commands update_check and update_install, and the progress they report to the pages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/src/core/shell_port.h"
#include "app/src/core/state.h"
#include "app/src/helper_link/helper_client.h"
#include "app/src/page/page_commands.h"
#include "app/src/update/updater.h"

namespace tavo {

inline constexpr std::string_view UPDATE_EVENT = "tavo-update";
inline constexpr std::string_view NO_UPDATE_AVAILABLE = "Não há atualização disponível.";

struct UpdateDeps {
  SharedState& shared;
  ShellPort& shell;
  HelperLink& helper;
  asio::any_io_executor blocking;  // the updater's calls block
  std::function<std::expected<std::unique_ptr<Updater>, std::string>()> make_updater;
  std::function<void(std::string_view)> log;
  // Ends the client with status 0 once the installer runs; false when it cannot, and the client
  // restarts itself instead.
  std::function<bool()> end_process;
};

// Download percentages: each whole percentage is reported once; without a known total nothing is.
class ProgressRule {
 public:
  // The percentage to report after this chunk, when it changed.
  [[nodiscard]] std::optional<int> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  int last_sent_ = 0;
};

// {"stage","percent","message"} as the `tavo-update` event and, in the main window, through
// window.onTavoUpdate.
void emit_progress(ShellPort& shell, std::string_view stage, int percent, std::string_view message);

[[nodiscard]] asio::awaitable<json::Value> update_check(UpdateDeps& deps);
[[nodiscard]] asio::awaitable<CommandResult> update_install(UpdateDeps& deps);

// The two commands' bodies; `deps` is copied into them and its references must outlive the dispatcher.
void register_update_commands(Dispatcher& dispatcher, UpdateDeps deps);

}  // namespace tavo
