// Encoding and decoding of helper requests and replies.
#include "common/helper_protocol.h"

#include <array>
#include <optional>
#include <utility>

#include "common/text.h"

namespace tavo {
namespace {

// Read in both directions, by command_name() and decode_request(), so both sides agree on the
// spelling. A new kind needs a row here and a larger array size.
constexpr std::array<std::pair<RequestKind, std::string_view>, 6> kCommands{{
    {RequestKind::Ping, "ping"},
    {RequestKind::InstallCa, "install_ca"},
    {RequestKind::CaInstalled, "ca_installed"},
    {RequestKind::TunnelUp, "tunnel_up"},
    {RequestKind::TunnelDown, "tunnel_down"},
    {RequestKind::TunnelStatus, "tunnel_status"},
}};

// A request without arguments in the form encode_request writes, {"cmd":"<name>"} byte for byte:
// the one the client sends on every ping, told without the JSON reader. Anything else is parsed.
std::optional<RequestKind> bare_command(std::string_view line) {
  constexpr std::string_view head = "{\"cmd\":\"";
  constexpr std::string_view tail = "\"}";
  if (line.size() < head.size() + tail.size() || !line.starts_with(head) || !line.ends_with(tail))
    return std::nullopt;
  const auto name = line.substr(head.size(), line.size() - head.size() - tail.size());
  for (const auto& [kind, known] : kCommands)
    if (known == name && kind != RequestKind::TunnelUp) return kind;
  return std::nullopt;
}

}  // namespace

// A kind without a row gives an empty view. The names are string literals, so the returned view
// does not expire.
std::string_view command_name(RequestKind kind) {
  for (const auto& [k, name] : kCommands)
    if (k == kind) return name;
  return {};
}

std::string encode_request(const Request& request) {
  json::Value v = json::Value::object();
  v["cmd"] = command_name(request.kind);
  // For the other kinds a filled config is left out of the line.
  if (request.kind == RequestKind::TunnelUp) v["config"] = request.config;
  std::string line;
  line.reserve(128);
  // Line breaks inside the config are escaped by the writer, so the only raw line feed is the
  // terminator added next and the message stays one line.
  line = json::write_compact(v);
  line += '\n';
  return line;
}

std::string encode_response(const Response& response) {
  json::Value v = json::Value::object();
  v["ok"] = response.ok;
  v["message"] = response.message;
  // The member is written even without data, as null, which decode_response() reads back as none.
  v["data"] = response.data.value_or(json::Value(nullptr));
  return json::write_compact(v) + '\n';
}

std::expected<Request, std::string> decode_request(std::string_view line) {
  if (const auto kind = bare_command(text::trim(line))) return Request{*kind, {}};
  auto parsed = json::parse_strict(text::trim(line));
  if (!parsed) return std::unexpected(parsed.error());
  json::ObjectReader reader(*parsed);
  std::string cmd;
  reader.required("cmd", cmd);
  if (!reader.ok()) return std::unexpected(reader.error());
  for (const auto& [kind, name] : kCommands) {
    if (name != cmd) continue;
    Request request{kind, {}};
    if (kind == RequestKind::TunnelUp) {
      reader.required("config", request.config);
      if (!reader.ok()) return std::unexpected(reader.error());
    }
    return request;
  }
  return std::unexpected("comando desconhecido: " + cmd);
}

std::expected<Response, std::string> decode_response(std::string_view line) {
  auto parsed = json::parse_strict(text::trim(line));
  if (!parsed) return std::unexpected(parsed.error());
  json::ObjectReader reader(*parsed);
  Response response;
  // The three reads need just one check after them: the reader keeps its first error and skips
  // later reads.
  reader.required("ok", response.ok);
  reader.required("message", response.message);
  reader.nullable("data", response.data);
  if (!reader.ok()) return std::unexpected(reader.error());
  return response;
}

}  // namespace tavo
