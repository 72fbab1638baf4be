// What the background tasks (supervisor, watchdog, toasts) may ask of the windowed shell. The Qt shell
// implements it by posting each request to the UI thread; tests implement it with a recorder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/json.h"

namespace tavo {

// The main window as the toast manager sees it; a window that does not exist is none of the rest.
struct MainWindowState {
  bool exists = false;
  bool focused = false;
  bool visible = false;
  bool minimized = false;
};

// The work area (the screen minus task bars and panels) of one monitor, in physical pixels, and the
// monitor's scale factor (1.5 at 150 %).
struct WorkArea {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1.0;
};

using WindowResult = std::expected<void, std::string>;

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // The address the main window shows now; none when there is no main window or no address.
  virtual asio::awaitable<std::optional<std::string>> main_window_url() = 0;
  // Navigates the main window; false when there is no main window.
  virtual asio::awaitable<bool> navigate_main_window(std::string url) = 0;
  // Fire and forget: the tray icon's tooltip.
  virtual void set_tray_tooltip(std::string text) = 0;
  // Fire and forget: delivers an event (for example "conn-state") to every page allowed to listen.
  virtual void emit(std::string event, json::Value payload) = 0;
  // Clears every kind of browsing data of the main window's profile.
  virtual asio::awaitable<std::expected<void, std::string>> clear_browsing_data() = 0;
  // Ends this process and starts the client again.
  virtual void restart() = 0;

  // Toast windows and the main window, for the toast manager. A shell without windows of its own
  // (the recorders of areas that never show a toast) keeps these refusals.
  virtual asio::awaitable<MainWindowState> main_window_state() { co_return MainWindowState{}; }
  // Shows, restores and focuses the main window; nothing when it does not exist.
  virtual asio::awaitable<void> bring_main_window_to_front() { co_return; }
  // Runs a script in the main window's page; fails when there is no main window.
  virtual asio::awaitable<WindowResult> run_in_main_window(std::string /*script*/) {
    co_return std::unexpected(std::string(NO_WINDOWS));
  }
  virtual asio::awaitable<bool> window_exists(std::string /*label*/) { co_return false; }
  // Creates the hidden toast window with this label, loading the toast page.
  virtual asio::awaitable<WindowResult> create_toast_window(std::string /*label*/) {
    co_return std::unexpected(std::string(NO_WINDOWS));
  }
  // Runs a script in the page of the window with this label; none when that window does not exist.
  virtual asio::awaitable<std::optional<WindowResult>> run_in_window(std::string /*label*/,
                                                                     std::string /*script*/) {
    co_return std::nullopt;
  }
  // Shows the window without activating it (the focused window keeps the keyboard).
  virtual asio::awaitable<WindowResult> show_window_inactive(std::string /*label*/) {
    co_return std::unexpected(std::string(NO_WINDOWS));
  }
  // Hides the window; a window that does not exist counts as hidden.
  virtual asio::awaitable<WindowResult> hide_window(std::string /*label*/) { co_return WindowResult{}; }
  // Moves the window's outer top-left corner to (x, y) in physical pixels.
  virtual asio::awaitable<WindowResult> move_window(std::string /*label*/, std::int32_t /*x*/,
                                                    std::int32_t /*y*/) {
    co_return std::unexpected(std::string(NO_WINDOWS));
  }
  // The work area of the monitor the main window is on; without a main window (or when it reports
  // none) the primary monitor's; none when there is no monitor at all.
  virtual asio::awaitable<std::optional<WorkArea>> toast_work_area() { co_return std::nullopt; }
  // Fire and forget, from any thread: runs a script in the main window's page; nothing when there
  // is no main window.
  virtual void post_to_main_window(std::string script) { (void)script; }

 protected:
  static constexpr std::string_view NO_WINDOWS = "janelas indisponíveis neste programa";
};

}  // namespace tavo
