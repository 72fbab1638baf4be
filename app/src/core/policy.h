// The IT policy (policy.json, machine-wide) and the user's settings (settings.json, autostart only).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/src/core/autostart.h"

namespace tavo {

struct Policy {
  std::string server_host;
  std::string server_ip;
  bool enable_tunnel = true;
  bool enable_cloud = true;
  std::string cloud_url;
  bool autostart = true;
  bool lock_autostart = true;

  // The built-in defaults of this deployment.
  static Policy defaults();
  bool operator==(const Policy&) const = default;
};

// data_dir()/policy.json, read once at start-up. Missing, unreadable, not UTF-8 or invalid in any
// way (byte-order mark, duplicate key, wrong type, trailing text): the complete defaults.
[[nodiscard]] Policy load_policy();
[[nodiscard]] Policy load_policy_from(const std::filesystem::path& file);
[[nodiscard]] Policy parse_policy(std::string_view text);

// The members parse_policy reads, each with the JSON type it takes ("string" or "boolean"), so
// that a test can hold the published schema of policy.json to the parser.
struct PolicyKeyForTest {
  std::string_view key;
  std::string_view json_type;
};
[[nodiscard]] std::span<const PolicyKeyForTest> policy_keys_for_test();

// The user's own autostart choice from settings_dir()/settings.json; none when there is no file,
// it is invalid, the key is missing or null.
[[nodiscard]] std::optional<bool> read_settings();
[[nodiscard]] std::optional<bool> read_settings_from(const std::filesystem::path& file);
[[nodiscard]] std::optional<bool> parse_settings(std::string_view text);

// Start-up: the policy's state when locked, else the user's choice, else the policy's state.
// Failures of the autostart facility are ignored; settings.json is not written.
void apply_autostart(const Policy& policy, Autostart& autostart, const std::filesystem::path& settings_file);
void apply_autostart(const Policy& policy, Autostart& autostart);

inline constexpr std::string_view AUTOSTART_LOCKED_MESSAGE =
    "O início automático é definido pela política da TI.";

// Page command body: refuses when the policy locks autostart; changes the entry, then records the
// choice in settings.json (a write failure is ignored).
[[nodiscard]] std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart,
                                                             bool enabled,
                                                             const std::filesystem::path& settings_file);
[[nodiscard]] std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart,
                                                             bool enabled);

// Page command body: whether the entry is enabled; false when the facility fails.
[[nodiscard]] bool autostart_enabled(Autostart& autostart);

[[nodiscard]] std::filesystem::path settings_file();

// The main window's place on the screen (its normal, unmaximised frame) and the page zoom, kept in
// settings.json beside the autostart choice. Readers ignore members they do not know, so older
// versions read the same file unharmed.
struct WindowPlace {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool maximized = false;
  bool operator==(const WindowPlace&) const = default;
};
struct WindowSettings {
  std::optional<WindowPlace> place;  // none: no usable member "window"
  std::optional<double> zoom;        // none: no usable member "zoom"
  bool operator==(const WindowSettings&) const = default;
};
inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 2.0;

// A member of the wrong type or out of range is left out; the other member still counts.
[[nodiscard]] WindowSettings parse_window_settings(std::string_view text);
[[nodiscard]] WindowSettings read_window_settings(const std::filesystem::path& file);
// Sets the members "window" and "zoom" that are present, keeping every other member of the file
// (the autostart choice, members a newer version wrote). Replaced whole, never half written.
void write_window_settings(const std::filesystem::path& file, const WindowSettings& settings);

// The zoom after Ctrl+plus (+1) or Ctrl+minus (-1) from `current`, on the usual browser steps
// between ZOOM_MIN and ZOOM_MAX; 0 is Ctrl+0, back to 1.
[[nodiscard]] double next_zoom(double current, int step);

}  // namespace tavo
