// What the toast manager asks of the windowed shell: the toast windows and the main window. The Qt
// shell implements it by posting each request to the UI thread; tests implement it with a recorder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace tavo {

// The toast's text when the main window shows no company page to run an action in.
inline constexpr std::string_view NO_COMPANY_PAGE_TEXT =
    "O sistema de telefonia não está aberto nesta janela.";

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

class ToastPort {
 public:
  virtual ~ToastPort() = default;

  virtual asio::awaitable<MainWindowState> main_window_state() = 0;
  // Shows, restores and focuses the main window; nothing when it does not exist.
  virtual asio::awaitable<void> bring_main_window_to_front() = 0;
  // Runs a script in the main window's page; fails at once, running nothing, when there is no main
  // window or it shows no company page (NO_COMPANY_PAGE_TEXT).
  virtual asio::awaitable<WindowResult> run_in_main_window(std::string script) = 0;
  virtual asio::awaitable<bool> window_exists(std::string label) = 0;
  // Creates the hidden toast window with this label, loading the toast page.
  virtual asio::awaitable<WindowResult> create_toast_window(std::string label) = 0;
  // Runs a script in the page of the window with this label; none when that window does not exist.
  virtual asio::awaitable<std::optional<WindowResult>> run_in_window(std::string label,
                                                                     std::string script) = 0;
  // Shows the window without activating it (the focused window keeps the keyboard).
  virtual asio::awaitable<WindowResult> show_window_inactive(std::string label) = 0;
  // Hides the window; a window that does not exist counts as hidden.
  virtual asio::awaitable<WindowResult> hide_window(std::string label) = 0;
  // Moves the window's outer top-left corner to (x, y) in physical pixels.
  virtual asio::awaitable<WindowResult> move_window(std::string label, std::int32_t x, std::int32_t y) = 0;
  // The work area of the monitor the main window is on; without a main window (or when it reports
  // none) the primary monitor's; none when there is no monitor at all.
  virtual asio::awaitable<std::optional<WorkArea>> toast_work_area() = 0;
};

}  // namespace tavo
