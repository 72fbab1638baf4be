// DeviceConfig to and from JSON.
#include "app/src/device/device_config.h"

namespace tavo {
namespace {

// Reads the member with at(), so the caller must already know it is there; the presence loop in
// device_config_from_json sees to that. An empty array gives an empty list, and a single item that
// is not text fails the whole list.
std::expected<std::vector<std::string>, std::string> string_list(const json::Value& object,
                                                                 std::string_view key) {
  const json::Value& v = object.at(std::string(key));
  if (!v.is_array()) return std::unexpected("\"" + std::string(key) + "\" deve ser uma lista de textos");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string())
      return std::unexpected("\"" + std::string(key) + "\" deve ser uma lista de textos");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<DeviceConfig, std::string> device_config_from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected("a configuração deve ser um objeto JSON");
  // Presence comes before any type check, in this order: an empty object reports address, even
  // though the other three are missing too.
  for (std::string_view key : {"address", "server_public_key", "endpoints", "allowed_ips"}) {
    if (!value.contains(std::string(key))) return std::unexpected("campo ausente: " + std::string(key));
  }
  DeviceConfig config;
  json::ObjectReader reader(value);
  reader.required("address", config.address);
  reader.required("server_public_key", config.server_public_key);
  reader.optional("mtu", config.mtu);
  reader.optional("keepalive", config.keepalive);
  reader.optional("preshared_key", config.preshared_key);
  // Asked once for the five reads above and before the lists, so a bad address is reported ahead
  // of bad endpoints.
  if (!reader.ok()) return std::unexpected(reader.error());
  auto endpoints = string_list(value, "endpoints");
  if (!endpoints) return std::unexpected(endpoints.error());
  auto allowed = string_list(value, "allowed_ips");
  if (!allowed) return std::unexpected(allowed.error());
  config.endpoints = std::move(*endpoints);
  config.allowed_ips = std::move(*allowed);
  return config;
}

// Syntax errors and shape errors come back through the same channel, told apart only by their
// text.
std::expected<DeviceConfig, std::string> parse_device_config(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return device_config_from_json(*doc);
}

json::Value device_config_to_json(const DeviceConfig& config) {
  json::Value v = json::Value::object();
  v["address"] = config.address;
  v["server_public_key"] = config.server_public_key;
  v["endpoints"] = config.endpoints;
  v["allowed_ips"] = config.allowed_ips;
  v["mtu"] = config.mtu;
  v["keepalive"] = config.keepalive;
  v["preshared_key"] = config.preshared_key;
  return v;
}

// Length matters here: store_enrollment puts this text in one vault entry, where check_vault_entry
// counts two bytes per UTF-16 unit against 2560, leaving room for 1280 units.
std::string write_device_config(const DeviceConfig& config) {
  return json::write_compact(device_config_to_json(config));
}

}  // namespace tavo
