// Reading policy.json and settings.json, and applying or changing the autostart entry.
#include "app/src/core/policy.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"
#include "tavo/build_config.h"

namespace tavo {
namespace fs = std::filesystem;
namespace {

// Gives none for a file that does not open or is not valid UTF-8, so callers treat both like a
// missing file. An empty file still yields an empty string, which is left to the parser.
std::optional<std::string> read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(data)) return std::nullopt;
  return data;
}

}  // namespace

// Since lock_autostart is on here, a machine that falls back to these values gets the entry
// enabled by apply_autostart, and set_autostart refuses to change it.
Policy Policy::defaults() {
  return Policy{
      .server_host = std::string(build::SERVER_HOST),
      .server_ip = std::string(build::SERVER_IP),
      .enable_tunnel = true,
      .enable_cloud = true,
      .cloud_url = std::string(build::CLOUD_URL),
      .autostart = true,
      .lock_autostart = true,
  };
}

Policy parse_policy(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Policy::defaults();
  // Starting from the defaults lets an absent key keep its built-in value: a file holding only
  // "enable_cloud": false changes that one field.
  Policy policy = Policy::defaults();
  json::ObjectReader reader(*doc);
  reader.optional("server_host", policy.server_host);
  reader.optional("server_ip", policy.server_ip);
  reader.optional("enable_tunnel", policy.enable_tunnel);
  reader.optional("enable_cloud", policy.enable_cloud);
  reader.optional("cloud_url", policy.cloud_url);
  reader.optional("autostart", policy.autostart);
  reader.optional("lock_autostart", policy.lock_autostart);
  // Errors are checked once, after all the reads, because a bad field may follow good ones. With
  // "enable_cloud": false and "autostart": "yes", the wrong type discards both and enable_cloud is
  // true again.
  return reader.ok() ? policy : Policy::defaults();
}

Policy load_policy_from(const fs::path& file) {
  auto text = read_text_file(file);
  return text ? parse_policy(*text) : Policy::defaults();
}

Policy load_policy() { return load_policy_from(data_dir() / "policy.json"); }

std::optional<bool> parse_settings(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  std::optional<bool> choice;
  json::ObjectReader reader(*doc);
  reader.nullable("autostart", choice);
  return reader.ok() ? choice : std::nullopt;
}

std::optional<bool> read_settings_from(const fs::path& file) {
  auto text = read_text_file(file);
  return text ? parse_settings(*text) : std::nullopt;
}

fs::path settings_file() { return settings_dir() / "settings.json"; }

std::optional<bool> read_settings() { return read_settings_from(settings_file()); }

void apply_autostart(const Policy& policy, Autostart& autostart, const fs::path& settings) {
  bool wanted = policy.autostart;
  // The settings file is read only when the policy leaves the choice open. With autostart true and
  // unlocked, a stored false disables the entry; with no stored choice the entry is enabled.
  if (!policy.lock_autostart) wanted = read_settings_from(settings).value_or(policy.autostart);
  (void)(wanted ? autostart.enable() : autostart.disable());
}

void apply_autostart(const Policy& policy, Autostart& autostart) {
  apply_autostart(policy, autostart, settings_file());
}

std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart, bool enabled,
                                               const fs::path& settings) {
  if (policy.lock_autostart) return std::unexpected(std::string(AUTOSTART_LOCKED_MESSAGE));
  // The entry changes before the choice is recorded, so a refused change leaves settings.json as
  // it was and the next start does not apply a choice the user saw fail.
  auto changed = enabled ? autostart.enable() : autostart.disable();
  if (!changed) return std::unexpected(changed.error());
  std::error_code ec;
  // The error code is not checked: if the folder cannot be made, the stream below does not open
  // and the write is skipped. The entry keeps its new state until the next apply_autostart, which
  // goes by whatever settings.json then holds.
  fs::create_directories(settings.parent_path(), ec);
  std::ofstream out(settings, std::ios::binary | std::ios::trunc);
  // The key must match the one parse_settings reads.
  if (out) out << "{\n  \"autostart\": " << (enabled ? "true" : "false") << "\n}";
  return {};
}

std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart, bool enabled) {
  return set_autostart(policy, autostart, enabled, settings_file());
}

bool autostart_enabled(Autostart& autostart) { return autostart.is_enabled().value_or(false); }

}  // namespace tavo
