// What the stand-in server does on request of a test or a person: fixed answers, delays, silence,
// revoked tokens, a wrong clock; and the log of what it received. Shared by every site it serves.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace tavo::devserver {

class Control {
 public:
  struct Initial {
    std::vector<std::string> tokens;  // device tokens the server knows from the start
    json::Value device_config;        // the tunnel configuration handed to every device
  };
  explicit Control(Initial initial);

  // Front of every TLS request: holds it while silent, delays it, and answers it with a fixed reply
  // when one is set for its path. Handled means answered here.
  httplib::Server::HandlerResponse intercept(const httplib::Request& req, httplib::Response& res);
  // Back of every TLS answer, just before it is written: stamps the Date header and logs the
  // request (with its body) and the status.
  void finish(const httplib::Request& req, httplib::Response& res);

  // The status a request with this Authorization gets before the endpoint runs: 0 for a known
  // device, else 401 (or the status a revocation asked for).
  [[nodiscard]] int refusal_status(const httplib::Request& req) const;
  // The device removed itself: its token is no longer known.
  void forget_token(const httplib::Request& req);
  // A device enrolled through the demo page: its token is known from now on.
  void add_token(const std::string& token);
  [[nodiscard]] json::Value device_config() const;
  [[nodiscard]] json::Value heartbeat_reply() const;

  // Releases every held request; called once when the server stops.
  void shut_down();

  // The /_control/... routes (plain HTTP, loopback only).
  void mount(httplib::Server& server);

 private:
  struct FixedReply {
    int status = 200;
    std::string body;
    std::string content_type;
    std::map<std::string, std::string> headers;
  };
  enum class DateMode { Now, None, Offset, Value };

  void reset_locked();
  [[nodiscard]] std::optional<std::string> date_value_locked() const;
  static std::optional<std::string> bearer_token(const httplib::Request& req);

  const Initial initial_;
  mutable std::mutex mutex_;
  std::condition_variable released_;  // silence ended or shutting down
  bool stopping_ = false;
  bool silent_ = false;                 // every request held
  std::set<std::string> silent_paths_;  // only these paths held
  std::chrono::milliseconds delay_{0};
  std::map<std::string, std::chrono::milliseconds> path_delays_;  // only these paths, on top
  std::map<std::string, FixedReply> fixed_;                       // by path
  DateMode date_mode_ = DateMode::Now;
  std::chrono::seconds date_offset_{0};
  std::string date_value_;
  std::set<std::string> tokens_;
  std::map<std::string, int> revoked_;  // token -> status it gets (401 or 403)
  json::Value device_config_;
  json::Value heartbeat_reply_;
  json::Value requests_ = json::Value::array();
};

// `value` as the compact JSON body of the reply, with `status`.
void reply_json(httplib::Response& res, const json::Value& value, int status = 200);

// The host a request was sent to, without port, in lower case.
[[nodiscard]] std::string request_host(const httplib::Request& req);

// "Sun, 06 Nov 1994 08:49:37 GMT"
[[nodiscard]] std::string imf_fixdate(std::chrono::system_clock::time_point t);

}  // namespace tavo::devserver
