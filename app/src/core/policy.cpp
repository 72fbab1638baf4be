// Reading policy.json and settings.json, and applying or changing the autostart entry.
#include "app/src/core/policy.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <variant>

#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"
#include "tavo/build_config.h"

namespace tavo {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_text_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(data)) return std::nullopt;
  return data;
}

// The one list of policy.json's members: parse_policy reads these, and nothing else.
struct PolicyMember {
  std::string_view key;
  std::variant<std::string Policy::*, bool Policy::*> field;
};
constexpr std::array<PolicyMember, 7> kPolicyMembers = {{
    {"server_host", &Policy::server_host},
    {"server_ip", &Policy::server_ip},
    {"enable_tunnel", &Policy::enable_tunnel},
    {"enable_cloud", &Policy::enable_cloud},
    {"cloud_url", &Policy::cloud_url},
    {"autostart", &Policy::autostart},
    {"lock_autostart", &Policy::lock_autostart},
}};

}  // namespace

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
  Policy policy = Policy::defaults();
  json::ObjectReader reader(*doc);
  for (const PolicyMember& member : kPolicyMembers)
    std::visit([&](auto field) { reader.optional(member.key, policy.*field); }, member.field);
  return reader.ok() ? policy : Policy::defaults();
}

std::span<const PolicyKeyForTest> policy_keys_for_test() {
  static const auto keys = [] {
    std::array<PolicyKeyForTest, kPolicyMembers.size()> out{};
    for (std::size_t i = 0; i < kPolicyMembers.size(); ++i)
      out[i] = {kPolicyMembers[i].key,
                std::holds_alternative<bool Policy::*>(kPolicyMembers[i].field) ? "boolean" : "string"};
    return out;
  }();
  return keys;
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
  if (!policy.lock_autostart) wanted = read_settings_from(settings).value_or(policy.autostart);
  (void)(wanted ? autostart.enable() : autostart.disable());
}

void apply_autostart(const Policy& policy, Autostart& autostart) {
  apply_autostart(policy, autostart, settings_file());
}

std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart, bool enabled,
                                               const fs::path& settings) {
  if (policy.lock_autostart) return std::unexpected(std::string(AUTOSTART_LOCKED_MESSAGE));
  auto changed = enabled ? autostart.enable() : autostart.disable();
  if (!changed) return std::unexpected(changed.error());
  std::error_code ec;
  fs::create_directories(settings.parent_path(), ec);
  std::ofstream out(settings, std::ios::binary | std::ios::trunc);
  if (out) out << "{\n  \"autostart\": " << (enabled ? "true" : "false") << "\n}";
  return {};
}

std::expected<void, std::string> set_autostart(const Policy& policy, Autostart& autostart, bool enabled) {
  return set_autostart(policy, autostart, enabled, settings_file());
}

bool autostart_enabled(Autostart& autostart) { return autostart.is_enabled().value_or(false); }

}  // namespace tavo
