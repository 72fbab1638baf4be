// The stand-in servers of a Windows test run: the Linux tavo-devserver, which a program under Wine
// can neither start nor stop, is started beside the test program by scripts/with-devservers.sh
// ("dev", "untrusted" and "expired" certificates, each on free loopback ports). Here: where each
// listens, a policy and a target pointing at it, and its control interface, reached with the
// client's own HTTP client. Tests reset what they use first.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/src/core/policy.h"
#include "app/src/http/http_client.h"
#include "common/json.h"
#include "tavo/build_config.h"

namespace tavo::wintest {

class DevServerRef {
 public:
  // `mode`: "dev", "untrusted" or "expired". Throws when the run was not started with the servers.
  explicit DevServerRef(const std::string& mode) {
    std::string name = "TAVO_DEVSERVER_" + mode;
    for (auto& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const char* value = std::getenv(name.c_str());
    std::istringstream ports(value ? value : "");
    if (!(ports >> port_ >> control_port_)) {
      throw std::runtime_error(name +
                               " não definido: rode o teste por scripts/with-devservers.sh (ctest o faz)");
    }
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // A policy whose names are the build's and whose server address is the server's.
  [[nodiscard]] static Policy policy() {
    Policy p = Policy::defaults();
    p.server_ip = "127.0.0.1";
    return p;
  }
  // The clients pointed at this server; the cloud and update clients also trust the internal CA.
  [[nodiscard]] ApiTarget target() const {
    return ApiTarget{.server_port = port_,
                     .plain_connect_to_for_test = "127.0.0.1:" + std::to_string(port_),
                     .plain_extra_root_for_test = std::string(build::INTERNAL_CA_PEM)};
  }

  // POST /_control/<what> with a JSON body; throws when the server refuses it.
  void control(const std::string& what, const json::Value& body = json::Value::object()) const {
    HttpRequest request{.method = "POST",
                        .url = control_url(what),
                        .headers = {"Content-Type: application/json"},
                        .body = json::write_compact(body)};
    auto response = control_client().send(request);
    if (!response || response->status != 200) {
      throw std::runtime_error("control " + what +
                               " failed: " + (response ? response->body : response.error().detail));
    }
  }
  void reset() const { control("reset"); }
  void respond(const std::string& path, int status, const std::string& body = "") const {
    control("respond", {{"path", path}, {"status", status}, {"body", body}});
  }
  // Everything the TLS side answered, oldest first.
  [[nodiscard]] json::Value requests() const {
    auto response = control_client().send(HttpRequest{.url = control_url("requests")});
    if (!response || response->status != 200) throw std::runtime_error("control requests failed");
    return json::Value::parse(response->body);
  }

 private:
  [[nodiscard]] std::string control_url(const std::string& what) const {
    return "http://127.0.0.1:" + std::to_string(control_port_) + "/_control/" + what;
  }
  static HttpClient control_client() {
    auto client = plain_client(std::chrono::seconds(10));
    if (!client) throw std::runtime_error("no HTTP client: " + client.error());
    return std::move(*client);
  }

  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

}  // namespace tavo::wintest
