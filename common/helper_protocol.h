// Messages between the client and the helper: one compact JSON line each way per connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tavo {

// The helper's endpoint. Windows: the named pipe. Linux: a Unix socket in a root-owned folder.
#ifdef _WIN32
inline constexpr std::string_view PIPE_NAME = R"(\\.\pipe\VarnelTavoHelper)";
#else
inline constexpr std::string_view PIPE_NAME = "/run/varnel-tavo/helper.sock";
#endif

enum class RequestKind { Ping, InstallCa, CaInstalled, TunnelUp, TunnelDown, TunnelStatus };

struct Request {
  RequestKind kind = RequestKind::Ping;
  std::string config;  // only for TunnelUp: the whole WireGuard configuration text

  static Request ping() { return {RequestKind::Ping, {}}; }
  static Request install_ca() { return {RequestKind::InstallCa, {}}; }
  static Request ca_installed() { return {RequestKind::CaInstalled, {}}; }
  static Request tunnel_up(std::string config) { return {RequestKind::TunnelUp, std::move(config)}; }
  static Request tunnel_down() { return {RequestKind::TunnelDown, {}}; }
  static Request tunnel_status() { return {RequestKind::TunnelStatus, {}}; }

  bool operator==(const Request&) const = default;
};

struct Response {
  bool ok = false;
  std::string message;
  std::optional<json::Value> data;  // written as null when absent

  static Response success(std::string message) { return {true, std::move(message), std::nullopt}; }
  static Response failure(std::string message) { return {false, std::move(message), std::nullopt}; }

  bool operator==(const Response&) const = default;
};

// The "cmd" value of a request kind.
[[nodiscard]] std::string_view command_name(RequestKind kind);

// One compact line with its line feed: {"cmd":...[,"config":...]}\n
[[nodiscard]] std::string encode_request(const Request& request);
// {"ok":...,"message":...,"data":...}\n
[[nodiscard]] std::string encode_response(const Response& response);

// The helper's reading of a request line (bytes up to the line feed, which may be included).
// Trims white space; "cmd" may stand anywhere; other members are ignored; a duplicate member,
// an unknown or differently capitalised command, or tunnel_up without a string "config" fail.
[[nodiscard]] std::expected<Request, std::string> decode_request(std::string_view line);

// The client's reading of a reply line: "ok" and "message" required, "data" optional.
[[nodiscard]] std::expected<Response, std::string> decode_response(std::string_view line);

}  // namespace tavo
