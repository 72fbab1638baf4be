// The reply formats and the authenticated calls to the company's server.
#include "app/src/connection/api.h"

#include "app/src/core/state.h"

namespace tavo {

// ---- reply formats ----

namespace {

// Valid JSON of another kind is refused here too: "[]" parses but comes back as an error, so the
// callers can look up members without checking the kind again.
std::expected<json::Value, std::string> parse_object(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("esperado um objeto JSON");
  return doc;
}

}  // namespace

std::expected<ConfigReply, std::string> parse_config_reply(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->find("config");
  if (it == doc->end()) return std::unexpected("campo ausente: config");
  // Absent and null get separate messages, and neither reaches the device config decoder: {} stops
  // at the check above, {"config":null} here.
  if (it->is_null()) return std::unexpected("\"config\" nulo");
  auto config = device_config_from_json(*it);
  if (!config) return std::unexpected(config.error());
  return ConfigReply{std::move(*config)};
}

std::expected<HeartbeatReply, std::string> parse_heartbeat_reply(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::unexpected(doc.error());
  HeartbeatReply reply;
  json::ObjectReader reader(*doc);
  reader.optional("status", reply.status);
  reader.optional("update_required", reply.update_required);
  reader.optional("min_version", reply.min_version);
  // One check after the three reads covers them all; a reply with a bad member is refused whole,
  // never returned half filled.
  if (!reader.ok()) return std::unexpected(reader.error());
  return reply;
}

std::string heartbeat_body(std::string_view route) {
  json::Value body = json::Value::object();
  body["endpoint"] = "";
  body["path"] = std::string(route);
  body["version"] = std::string(CLIENT_VERSION);
  return json::write_compact(body);
}

// ---- authenticated calls ----

namespace {

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

// Sends one authenticated request and maps the status: 200 parses, 401/403 revoke, others fail.
template <typename T, typename Parse>
ApiOutcome<T> authenticated_call(const Policy& policy, const ApiTarget& target, HttpRequest request,
                                 Parse parse) {
  // Each call builds its own client, which is what lets calls run side by side. A failure here is
  // Failed, before anything is sent.
  auto client = server_client(policy, API_CALL_TIMEOUT, target);
  if (!client) return ApiOutcome<T>::failed(client.error());
  // Callers pass the path only, such as "/api/client/config"; adding the base there as well would
  // double it.
  request.url = server_base(policy) + request.url;
  auto response = client->send(request);
  // Without a response there is no status to judge, so a network failure is Failed and never
  // Revoked.
  if (!response) return ApiOutcome<T>::failed(response.error().display);
  const long status = response->status;
  // Must stay ahead of the general status test, which would turn a 401 into Failed with "HTTP 401"
  // and hide the revocation.
  if (status == 401 || status == 403) return ApiOutcome<T>::revoked();
  // Other 2xx codes fail as well: a 204 gives "HTTP 204", and its body is not parsed.
  if (status != 200) return ApiOutcome<T>::failed("HTTP " + std::to_string(status));
  auto parsed = parse(response->body);
  if (!parsed) return ApiOutcome<T>::failed("resposta inválida do servidor: " + parsed.error());
  return ApiOutcome<T>::done(std::move(*parsed));
}

}  // namespace

ApiOutcome<DeviceConfig> fetch_config(const Policy& policy, std::string_view token, const ApiTarget& target) {
  HttpRequest request{.method = "GET", .url = "/api/client/config", .headers = {bearer(token)}};
  return authenticated_call<DeviceConfig>(
      policy, target, std::move(request),
      [](std::string_view body) -> std::expected<DeviceConfig, std::string> {
        // The shared call wants a parser that yields T itself, so this one takes the DeviceConfig
        // out of its ConfigReply wrapper.
        auto reply = parse_config_reply(body);
        if (!reply) return std::unexpected(reply.error());
        return std::move(reply->config);
      });
}

ApiOutcome<HeartbeatReply> send_heartbeat(const Policy& policy, std::string_view token,
                                          std::string_view route, const ApiTarget& target) {
  HttpRequest request{.method = "POST",
                      .url = "/api/client/heartbeat",
                      .headers = {bearer(token), "Content-Type: application/json"},
                      .body = heartbeat_body(route)};
  return authenticated_call<HeartbeatReply>(policy, target, std::move(request), &parse_heartbeat_reply);
}

// Bypasses authenticated_call because there is no outcome to report, so it adds the server base
// itself. It still blocks like the other calls, and a 401 ends the same way as a success.
void delete_device(const Policy& policy, std::string_view token, const ApiTarget& target) {
  auto client = server_client(policy, API_CALL_TIMEOUT, target);
  if (!client) return;
  HttpRequest request{.method = "DELETE",
                      .url = server_base(policy) + "/api/client/device",
                      .headers = {bearer(token)},
                      .keep_body = false};
  (void)client->send(request);
}

}  // namespace tavo
