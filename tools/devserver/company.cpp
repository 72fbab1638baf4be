// Endpoints of the internal server and the cloud copy.
#include "tools/devserver/company.h"

#include <algorithm>

namespace tavo::devserver {

// Both sites share one httplib server, so a route matches under every host name and each handler
// checks the host itself, answering 404 for a foreign one. The handlers keep copies of `sites` but
// a reference to `control`, which must outlive the server.
void mount_company_sites(httplib::Server& server, Control& control, const Sites& sites) {
  auto is_cloud = [sites](const httplib::Request& req) { return request_host(req) == sites.cloud_host; };
  auto is_server = [sites](const httplib::Request& req) {
    return std::ranges::find(sites.server_hosts, request_host(req)) != sites.server_hosts.end();
  };
  // Runs `body` only for a request to the internal server by a known device.
  auto device_call = [&control, is_server](auto body) {
    // The host is checked before the token, so a wrong host gets 404 even from a known device.
    // `body` is captured by value because the returned handler outlives this call.
    return [&control, is_server, body](const httplib::Request& req, httplib::Response& res) {
      if (!is_server(req)) {
        res.status = 404;
        return;
      }
      if (const int refusal = control.refusal_status(req); refusal != 0) {
        res.status = refusal;
        res.set_content(R"({"error":"dispositivo desconhecido"})", "application/json");
        return;
      }
      body(req, res);
    };
  };

  // Health is answered without device_call, so it needs no token.
  server.Get("/api/health", [is_server](const httplib::Request& req, httplib::Response& res) {
    if (!is_server(req)) {
      res.status = 404;
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Get(sites.cloud_path + "/api/health",
             [is_cloud](const httplib::Request& req, httplib::Response& res) {
               if (!is_cloud(req)) {
                 res.status = 404;
                 return;
               }
               res.set_content(R"({"status":"ok"})", "application/json");
             });

  server.Get("/api/client/config", device_call([&control](const httplib::Request&, httplib::Response& res) {
               reply_json(res, {{"config", control.device_config()}});
             }));
  server.Post("/api/client/heartbeat",
              device_call([&control](const httplib::Request& req, httplib::Response& res) {
                // The heartbeat only has to be a JSON object; its fields are not looked at and do
                // not change the reply.
                auto body = json::parse_strict(req.body);
                if (!body || !body->is_object()) {
                  res.status = 400;
                  res.set_content(R"({"error":"corpo inválido"})", "application/json");
                  return;
                }
                reply_json(res, control.heartbeat_reply());
              }));
  server.Delete("/api/client/device",
                device_call([&control](const httplib::Request& req, httplib::Response& res) {
                  // The token passed refusal_status just before; once forgotten, the next call
                  // with it gets 401 until it is added again or the state is reset.
                  control.forget_token(req);
                  res.status = 204;
                }));
}

}  // namespace tavo::devserver
