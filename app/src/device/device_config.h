// DeviceConfig: the tunnel configuration the server hands out, and its JSON form kept in the vault.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tavo {

// The tunnel configuration handed out by the server and kept in the vault entry tunnel_config.
struct DeviceConfig {
  std::string address{};
  std::string server_public_key{};
  std::vector<std::string> endpoints{};
  std::vector<std::string> allowed_ips{};
  std::uint16_t mtu = 0;        // 0: not set
  std::uint16_t keepalive = 0;  // 0: not set
  std::string preshared_key{};  // empty: none

  bool operator==(const DeviceConfig&) const = default;
};

// Reading ignores unknown members; a missing required member fails with "campo ausente: " + its name.
[[nodiscard]] std::expected<DeviceConfig, std::string> device_config_from_json(const json::Value& value);
[[nodiscard]] std::expected<DeviceConfig, std::string> parse_device_config(std::string_view text);
// All seven members, in the order the vault keeps them.
[[nodiscard]] json::Value device_config_to_json(const DeviceConfig& config);
[[nodiscard]] std::string write_device_config(const DeviceConfig& config);

}  // namespace tavo
