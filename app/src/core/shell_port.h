// What the background tasks (supervisor, watchdog, updater) may ask of the windowed shell. The Qt
// shell implements it by posting each request to the UI thread; tests implement it with a recorder.
// The toast windows have a port of their own (notifications/toast_port.h).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/json.h"

namespace tavo {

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
  // Fire and forget, from any thread: runs a script in the main window's page; nothing when there
  // is no main window, which is also what a shell without windows (a test's recorder) does.
  virtual void post_to_main_window(std::string script) { (void)script; }
  // Fire and forget: the tray icon's overlay for a connection state ("direto", "tunel", "nuvem",
  // "sem-acesso"; any other shows the checking one). Nothing in a shell without a tray.
  virtual void set_tray_state(std::string state) { (void)state; }
  // Fire and forget: a notice toast for something the user did not ask for (the device removed).
  virtual void notice(std::string title, std::string body) {
    (void)title;
    (void)body;
  }
};

}  // namespace tavo
