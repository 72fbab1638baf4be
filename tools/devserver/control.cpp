// The stand-in server's control interface and the behaviour it switches.
#include "tools/devserver/control.h"

#include <array>
#include <cstdio>

#include "common/text.h"

namespace tavo::devserver {
namespace {

// Bounds the memory of a long run: finish drops the oldest entry once the log is full.
constexpr std::size_t MAX_LOGGED_REQUESTS = 1000;
// Ten minutes, applied separately to the general delay and to each path's, so one request can wait
// up to twenty.
constexpr std::chrono::milliseconds MAX_DELAY{600'000};

void reply_error(httplib::Response& res, const std::string& message) {
  reply_json(res, json::Value{{"error", message}}, 400);
}

// The control body: a JSON object, or an empty body meaning {}.
std::optional<json::Value> body_object(const httplib::Request& req, httplib::Response& res) {
  // On nullopt the 400 reply is already written, so callers just return.
  if (req.body.empty()) return json::Value::object();
  auto doc = json::parse_strict(req.body);
  if (!doc || !doc->is_object()) {
    reply_error(res, doc ? "esperado um objeto JSON" : doc.error());
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace

void reply_json(httplib::Response& res, const json::Value& value, int status) {
  res.status = status;
  res.set_content(json::write_compact(value), "application/json");
}

std::string request_host(const httplib::Request& req) {
  std::string host = text::ascii_lower(req.get_header_value("Host"));
  // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:8443" gives
  // "[::1]", while "Tavo.Test:8443" gives "tavo.test" below. A missing port leaves the name whole.
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

std::string imf_fixdate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The names are spelled out here because an HTTP date is English whatever the locale. Sunday
  // comes first to match c_encoding(), where Sunday is 0.
  static constexpr std::array<const char*, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
  // second before the epoch gives "Wed, 31 Dec 1969 23:59:59 GMT".
  const auto day_start = floor<days>(t);
  const year_month_day date{day_start};
  const hh_mm_ss time{floor<seconds>(t - day_start)};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02u %s %04d %02ld:%02ld:%02lld GMT",
                day_names[weekday{day_start}.c_encoding()], static_cast<unsigned>(date.day()),
                month_names[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buf;
}

Control::Control(Initial initial) : initial_(std::move(initial)) {
  // Nobody else can use the object yet; the lock is taken because reset_locked expects its caller
  // to hold mutex_.
  std::lock_guard lock(mutex_);
  reset_locked();
}

// Puts back the state given at construction, dropping added tokens, revocations and the request
// log. stopping_ is left alone, so a reset cannot undo shut_down.
void Control::reset_locked() {
  silent_ = false;
  silent_paths_.clear();
  delay_ = std::chrono::milliseconds{0};
  path_delays_.clear();
  fixed_.clear();
  date_mode_ = DateMode::Now;
  date_offset_ = std::chrono::seconds{0};
  date_value_.clear();
  tokens_ = {initial_.tokens.begin(), initial_.tokens.end()};
  revoked_.clear();
  device_config_ = initial_.device_config;
  heartbeat_reply_ = {{"status", "ok"}, {"update_required", false}, {"min_version", ""}};
  requests_ = json::Value::array();
  // Requests held by silence must wake to see that it is over.
  released_.notify_all();
}

// Works out the Date header for one answer; nullopt means finish sets none. The offset is added to
// the clock at each call, so a shifted clock keeps running. A fixed value is passed on as given,
// without a check that it is a date. Caller holds mutex_.
std::optional<std::string> Control::date_value_locked() const {
  switch (date_mode_) {
    case DateMode::None:
      return std::nullopt;
    case DateMode::Value:
      return date_value_;
    case DateMode::Offset:
      return imf_fixdate(std::chrono::system_clock::now() + date_offset_);
    case DateMode::Now:
      break;
  }
  return imf_fixdate(std::chrono::system_clock::now());
}

// Applies the switched behaviour in a fixed order: silence, then delay, then the fixed reply.
// Unhandled lets the normal routes answer; Handled means the response is already filled in.
httplib::Server::HandlerResponse Control::intercept(const httplib::Request& req, httplib::Response& res) {
  // Both waits give up the mutex while they sleep. Without that, one held request would block the
  // control handlers that have to release it.
  std::unique_lock lock(mutex_);
  // Silence holds the request without an answer until it is switched off or the server stops.
  released_.wait(lock, [&] { return (!silent_ && !silent_paths_.contains(req.path)) || stopping_; });
  // Read only after silence has ended, so a delay set meanwhile still counts. The two add up: 500
  // ms for all and 2000 ms for the path make 2500 ms.
  auto delay = delay_;
  if (const auto path_delay = path_delays_.find(req.path); path_delay != path_delays_.end())
    delay += path_delay->second;
  if (delay.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + delay;
    // Only stopping cuts the delay short. Other notifications, such as a reset, wake the thread,
    // but it goes back to waiting until the same deadline.
    released_.wait_until(lock, until, [&] { return stopping_; });
  }
  // Looked up after the waits, since the rules may have changed while the lock was free. The match
  // is on the path alone, whatever the method or host, and no token is asked for.
  auto fixed = fixed_.find(req.path);
  if (fixed == fixed_.end()) return httplib::Server::HandlerResponse::Unhandled;
  res.status = fixed->second.status;
  for (const auto& [name, value] : fixed->second.headers) res.set_header(name, value);
  res.set_content(fixed->second.body, fixed->second.content_type);
  return httplib::Server::HandlerResponse::Handled;
}

void Control::finish(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  // Set here, so fixed replies and route answers get the same treatment once they pass through
  // finish.
  if (auto date = date_value_locked()) res.set_header("Date", *date);
  if (requests_.size() >= MAX_LOGGED_REQUESTS) requests_.erase(requests_.begin());
  requests_.push_back({{"method", req.method},
                       {"host", request_host(req)},
                       {"path", req.path},
                       {"authorization", req.get_header_value("Authorization")},
                       {"content_type", req.get_header_value("Content-Type")},
                       {"user_agent", req.get_header_value("User-Agent")},
                       {"body", req.body},
                       {"status", res.status}});
}

// The prefix must match exactly, case included: "Bearer abc" gives "abc", "bearer abc" gives
// nullopt.
std::optional<std::string> Control::bearer_token(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!value.starts_with(prefix)) return std::nullopt;
  return value.substr(prefix.size());
}

// Returns 0 for a known device, else the status to refuse with. Revocation is looked up before the
// known tokens, so that a token revoked with 403 gets 403 and not the general 401 for unknown
// ones.
int Control::refusal_status(const httplib::Request& req) const {
  const auto token = bearer_token(req);
  if (!token) return 401;
  std::lock_guard lock(mutex_);
  if (auto it = revoked_.find(*token); it != revoked_.end()) return it->second;
  return tokens_.contains(*token) ? 0 : 401;
}

void Control::add_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}

// A request without a bearer token, or with an unknown one, changes nothing.
void Control::forget_token(const httplib::Request& req) {
  if (auto token = bearer_token(req)) {
    std::lock_guard lock(mutex_);
    tokens_.erase(*token);
  }
}

// Returns a copy made under the lock, so the caller can write it out while a control request
// replaces the original.
json::Value Control::device_config() const {
  std::lock_guard lock(mutex_);
  return device_config_;
}

json::Value Control::heartbeat_reply() const {
  std::lock_guard lock(mutex_);
  return heartbeat_reply_;
}

// Frees every request held by silence or delay, and later ones no longer wait, because both waits
// test stopping_. Without it, a silent request could keep its server thread from ending.
void Control::shut_down() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  released_.notify_all();
}

// The handlers keep `this`, so the Control must outlive the server. Those that change state parse
// the body first and take the lock only to apply it, so a refused body leaves the state as it was.
void Control::mount(httplib::Server& server) {
  server.Get("/_control/health",
             [](const httplib::Request&, httplib::Response& res) { reply_json(res, {{"ok", true}}); });
  server.Get("/_control/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reply_json(res, requests_);
  });
  server.Post("/_control/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reset_locked();
    reply_json(res, {{"ok", true}});
  });
  // {"path": "/api/health", "status": 302, "body": "...", "content_type": "...", "headers": {"Location":
  // "/x"}};
  // {"path": p} alone removes the fixed reply of p.
  server.Post("/_control/respond", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    FixedReply fixed{.status = 200, .body = "", .content_type = "application/json", .headers = {}};
    std::string path;
    // Whether a status was given decides between setting and removing a reply, so its absence is
    // kept apart from any number.
    std::optional<std::int64_t> status;
    json::ObjectReader reader(*body);
    reader.required("path", path);
    std::int64_t code = 0;
    if (reader.has("status")) {
      reader.optional("status", code);
      status = code;
    }
    reader.optional("body", fixed.body);
    reader.optional("content_type", fixed.content_type);
    if (!reader.ok()) return reply_error(res, reader.error());
    // Header names are free, so they are walked by hand rather than read as known fields.
    if (auto headers = body->find("headers"); headers != body->end()) {
      if (!headers->is_object()) return reply_error(res, "\"headers\" deve ser um objeto");
      for (const auto& [name, value] : headers->items()) {
        if (!value.is_string()) return reply_error(res, "cabeçalho deve ser texto: " + name);
        fixed.headers[name] = value.get<std::string>();
      }
    }
    // Checked while still 64 bits wide, before the cast to int below; 99 and 1000 are refused.
    if (status && (*status < 100 || *status > 999)) return reply_error(res, "status fora do intervalo");
    std::lock_guard lock(mutex_);
    if (!status) {
      fixed_.erase(path);
    } else {
      fixed.status = static_cast<int>(*status);
      // Replaces the earlier reply for this path whole; its old headers and body are not merged
      // in.
      fixed_[path] = fixed;
    }
    reply_json(res, {{"ok", true}});
  });
  // {"ms": 2000}: every answer waits this long first. With "path", only answers for that path
  // ({"ms": 0} with it ends that path's delay).
  server.Post("/_control/delay", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::uint64_t ms = 0;
    std::string path;
    json::ObjectReader reader(*body);
    reader.required("ms", ms);
    reader.optional("path", path);
    if (!reader.ok()) return reply_error(res, reader.error());
    std::lock_guard lock(mutex_);
    // A longer delay is shortened, not refused: 700000 ms becomes 600000.
    const auto delay = std::min(std::chrono::milliseconds(ms), MAX_DELAY);
    // Without a path only the general delay changes; {"ms": 0} then leaves the delays of single
    // paths in force.
    if (path.empty()) {
      delay_ = delay;
    } else if (delay.count() == 0) {
      path_delays_.erase(path);
    } else {
      path_delays_[path] = delay;
    }
    reply_json(res, {{"ok", true}});
  });
  // {"on": true}: requests get no answer at all until {"on": false}. With "path", only requests for
  // that path are held (or released); {"on": false} alone releases every path.
  server.Post("/_control/silence", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    // On by default, so an empty body silences every path.
    bool on = true;
    std::string path;
    json::ObjectReader reader(*body);
    reader.optional("on", on);
    reader.optional("path", path);
    if (!reader.ok()) return reply_error(res, reader.error());
    // Also refuses an empty "path", which would otherwise count as none below and silence
    // everything.
    if (reader.has("path") && !path.starts_with('/')) return reply_error(res, "\"path\" deve começar com /");
    std::lock_guard lock(mutex_);
    if (path.empty()) {
      silent_ = on;
      // Switching silence on for all keeps the single paths listed; switching it off clears them
      // too, or they would stay held.
      if (!on) silent_paths_.clear();
    } else if (on) {
      silent_paths_.insert(path);
    } else {
      silent_paths_.erase(path);
    }
    // Each held request tests its own path again, so those still silenced go on waiting.
    released_.notify_all();
    reply_json(res, {{"ok", true}});
  });
  // {"mode": "now"} | {"mode": "none"} | {"mode": "offset", "seconds": -3600} | {"mode": "value", "value":
  // "..."}
  server.Post("/_control/date", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::string mode;
    std::int64_t seconds = 0;
    std::string value;
    json::ObjectReader reader(*body);
    reader.required("mode", mode);
    reader.optional("seconds", seconds);
    reader.optional("value", value);
    if (!reader.ok()) return reply_error(res, reader.error());
    std::lock_guard lock(mutex_);
    if (mode == "now") {
      date_mode_ = DateMode::Now;
    } else if (mode == "none") {
      date_mode_ = DateMode::None;
    } else if (mode == "offset") {
      date_mode_ = DateMode::Offset;
      // With -3600 the answers are dated an hour behind; without "seconds" the offset is 0, the
      // same as "now".
      date_offset_ = std::chrono::seconds(seconds);
    } else if (mode == "value") {
      date_mode_ = DateMode::Value;
      date_value_ = value;
    } else {
      return reply_error(res, "modo desconhecido: " + mode);
    }
    reply_json(res, {{"ok", true}});
  });
  // {"add": "token"} makes a device known; {"revoke": "token", "status": 403} makes the server
  // refuse it (401 by default).
  server.Post("/_control/tokens", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::string add;
    std::string revoke;
    std::int64_t status = 401;
    json::ObjectReader reader(*body);
    reader.optional("add", add);
    reader.optional("revoke", revoke);
    reader.optional("status", status);
    if (!reader.ok()) return reply_error(res, reader.error());
    if (status != 401 && status != 403) return reply_error(res, "status deve ser 401 ou 403");
    std::lock_guard lock(mutex_);
    if (!add.empty()) {
      tokens_.insert(add);
      // refusal_status looks at revocations first, so a token added again would still be refused
      // if its entry stayed.
      revoked_.erase(add);
    }
    // Done after the adding, so a token named in both fields ends up revoked.
    if (!revoke.empty()) {
      tokens_.erase(revoke);
      revoked_[revoke] = static_cast<int>(status);
    }
    reply_json(res, {{"ok", true}});
  });
  // The body replaces a canned reply from now on.
  auto replace = [this](json::Value Control::* member) {
    // One handler serves both replies through a pointer to the member. The new object takes the
    // old one's place whole until the next reset; an empty body makes the reply {}.
    return [this, member](const httplib::Request& req, httplib::Response& res) {
      auto body = body_object(req, res);
      if (!body) return;
      std::lock_guard lock(mutex_);
      this->*member = std::move(*body);
      reply_json(res, {{"ok", true}});
    };
  };
  server.Post("/_control/config",
              replace(&Control::device_config_));  // tunnel configuration for every device
  server.Post("/_control/heartbeat", replace(&Control::heartbeat_reply_));
}

}  // namespace tavo::devserver
