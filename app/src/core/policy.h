// The IT policy (policy.json, machine-wide) and the user's settings (settings.json, autostart only).
#pragma once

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

}  // namespace tavo
