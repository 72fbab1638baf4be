// Encoding and decoding of helper requests and replies.
#include "common/helper_protocol.h"

#include <array>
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
  auto parsed = json::parse_strict(text::trim(line));
  if (!parsed) return std::unexpected(parsed.error());
  // The reader keeps a pointer into the parsed value, which must therefore outlive it.
  json::ObjectReader reader(*parsed);
  std::string cmd;
  reader.required("cmd", cmd);
  if (!reader.ok()) return std::unexpected(reader.error());
  for (const auto& [kind, name] : kCommands) {
    if (name != cmd) continue;
    // The config starts empty and is read only for tunnel_up; one sent with another command is
    // ignored.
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
