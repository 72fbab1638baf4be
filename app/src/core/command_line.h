// The client's own command line, read before any window exists: what to do besides running, and
// whether there is a screen to run on.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavo {

enum class ClientCommand {
  Run,          // the client (with "--minimized" when autostart started it)
  Version,      // "--version": the version on standard output
  Help,         // "--help": the switches on standard output
  CheckHelper,  // "--check-helper": asks the helper service for ping, prints its answer
};

// `args` without the program name; "--help" wins over "--version", which wins over "--check-helper".
[[nodiscard]] ClientCommand client_command(std::span<const std::string> args);

// "--aviso": a start while the client runs gives its newest toast the keyboard instead of bringing
// the main window back (for a keyboard shortcut of the desktop).
inline constexpr std::string_view TOAST_FOCUS_ARGUMENT = "--aviso";
[[nodiscard]] bool wants_toast_focus(std::span<const std::string> args);

[[nodiscard]] std::string client_version_text();
[[nodiscard]] std::string client_help_text();

// The one line printed when the client has no screen to open (Linux: no X11 or Wayland display
// named, and no Qt platform chosen by hand); nothing when there may be one.
[[nodiscard]] std::optional<std::string> missing_display(
    const std::function<std::optional<std::string>(const char*)>& env);

// The same line when the display named could not be opened.
[[nodiscard]] std::string display_failed_text(
    const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace tavo
