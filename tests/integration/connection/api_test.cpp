// The server API client and the probes against the real devserver over TLS on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <asio/ip/address_v4.hpp>

#include "app/src/connection/api.h"
#include "app/src/connection/netinfo.h"
#include "common/text.h"
#include "tests/support/devserver.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::DevServer;

constexpr std::string_view TOKEN = "token-de-teste-0123456789";

// The budget of a call whose answer is under test, not its speed. The first TLS
// connection of a sanitizer build on a loaded machine has taken more than 3 s.
constexpr auto ANSWERS_WITHIN = 30s;

// Environment without proxy settings, so that only what a test sets counts.
class NoProxyEnv {
 public:
  // The names are listed in both spellings because environment variables are case-sensitive:
  // unsetting `https_proxy` alone would leave a value in `HTTPS_PROXY`.
  NoProxyEnv() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.unset(name);
    }
  }
  // Public so that a test can set a variable again after the constructor has removed them all, as
  // the two proxy tests do through `no_proxy.env`.
  test::ScopedEnv env;
};

// A loopback TCP socket: listening (accepts at the TCP level, never answers) or bound and closed.
class LoopbackSocket {
 public:
  // Binds to loopback and learns its port. With `listen` false the descriptor is closed again and
  // only the port number is kept: with nobody listening there, a connection to it is refused at
  // once.
  explicit LoopbackSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, so tests that run side by side do not compete for
    // a fixed number; getsockname below reads the choice back.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    // An in/out argument: it must hold the size of the buffer before getsockname overwrites it
    // with the length used.
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0) << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
    if (listen) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      // Marks the descriptor as given up. Without this the destructor would close the same number
      // again, which by then may belong to something else in the process.
      fd_ = -1;
    }
  }
  // The object owns its descriptors: a copy would make two destructors close the same ones.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Makes the kernel drop further connection attempts without an answer, as a filtering firewall
  // does: a backlog of 0 takes one connection, which this makes and keeps.
  void fill_backlog() {
    ::listen(fd_, 0);
    // Two attempts: the first takes the one place in the queue, the second finds it full. Their
    // results are ignored, since the aim is the state of the queue and not a usable connection.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because a connect that the kernel leaves unanswered would otherwise hold up
      // the test here.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(c);
    }
  }
  // Closes the filler connections and then the socket itself, if the constructor or `fill_backlog`
  // left it open.
  ~LoopbackSocket() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }

  // Connections completed by the kernel and not yet accepted.
  [[nodiscard]] int pending_connections() const {
    // Counts by accepting and closing, so the connections are used up and a second call starts
    // again from zero. It needs a socket built with `listen` true, since FD_SET requires a valid
    // descriptor.
    int count = 0;
    for (;;) {
      // Both arguments are rebuilt on each round because select may change them. The zero time
      // makes it a poll: with an empty queue it returns 0 and the loop ends, where a bare accept
      // on this blocking socket would wait.
      timeval tv{};
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) return count;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return count;
      ::close(c);
      ++count;
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// GoogleTest builds a new fixture object for each test, so canned replies, modes and the request
// log start fresh, and tests can check exact request counts.
class ApiAgainstDevServer : public ::testing::Test {
 protected:
  NoProxyEnv no_proxy;
  DevServer server{DevServer::Options{.tokens = {std::string(TOKEN)}}};
};

// ---- probe_server ----

TEST_F(ApiAgainstDevServer, ProbeServer_Healthy_SkewFromDate) {
  struct Case {
    json::Value date;
    std::optional<std::int64_t> low, high;  // expected range, none: no skew
  };
  // The skew is in seconds, positive when the server's clock is ahead: an offset of 3600 may read
  // 3598 to 3601, which leaves room for whole-second dates and the time of the call. The last two
  // values are not usable dates, one because its weekday does not match its day, the other because
  // it is plain text.
  const Case cases[] = {
      {{{"mode", "now"}}, -2, 2},
      {{{"mode", "offset"}, {"seconds", 3600}}, 3598, 3601},
      {{{"mode", "offset"}, {"seconds", -400}}, -401, -398},
      {{{"mode", "none"}}, std::nullopt, std::nullopt},
      {{{"mode", "value"}, {"value", "Mon, 13 Dec 2026 12:00:00 GMT"}}, std::nullopt, std::nullopt},
      {{{"mode", "value"}, {"value", "amanhã"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    server.control("date", c.date);
    auto probe = probe_server(server.policy(), ANSWERS_WITHIN, server.target());
    ASSERT_TRUE(probe.has_value()) << c.date << " -> " << conn_error_message(probe.error());
    // A missing or unreadable date is not a failure: the probe has already been required to
    // succeed, and only the skew is absent.
    if (!c.low) {
      EXPECT_EQ(probe->clock_skew, std::nullopt) << c.date;
    } else {
      ASSERT_TRUE(probe->clock_skew.has_value()) << c.date;
      EXPECT_GE(*probe->clock_skew, *c.low) << c.date;
      EXPECT_LE(*probe->clock_skew, *c.high) << c.date;
    }
  }
}

// The 301 is sent without a Location header, so there is nothing to follow and it is reported by
// its code like the error statuses.
TEST_F(ApiAgainstDevServer, ProbeServer_HttpStatus_OtherWithCode) {
  for (int status : {404, 503, 301, 400}) {
    server.respond("/api/health", status);
    auto probe = probe_server(server.policy(), ANSWERS_WITHIN, server.target());
    ASSERT_FALSE(probe.has_value()) << status;
    EXPECT_EQ(probe.error(), (ConnError{ConnError::Other, "HTTP " + std::to_string(status)}));
  }
  server.respond("/api/health", 503);
  EXPECT_EQ(conn_error_message(probe_server(server.policy(), ANSWERS_WITHIN, server.target()).error()),
            "Falha de conexão: HTTP 503");
  // A 204 has no body, so this shows that the health probe asks for a success status and not for
  // content.
  server.respond("/api/health", 204);
  EXPECT_TRUE(probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value());
}

TEST_F(ApiAgainstDevServer, ProbeServer_RequestAsTheClientSendsIt) {
  ASSERT_TRUE(probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value());
  // The exact count also rules out a retry or a second connection that sends a request of its own.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["host"], build::SERVER_HOST);
  EXPECT_EQ(requests[0]["path"], "/api/health");
  EXPECT_EQ(requests[0]["user_agent"], "VarnelTavo/1.2.5");
  // The health probe goes out without a token, unlike the `/api/client/` calls further down.
  EXPECT_EQ(requests[0]["authorization"], "");
}

TEST_F(ApiAgainstDevServer, ProbeServer_MixedCaseHost_PinnedInLowerCase) {
  Policy p = server.policy();
  p.server_host = "TAVO.Varnel.Lan";
  // Checks the premise: if the build's host name changed, the two spellings would no longer be the
  // same name and the comparison at the end would prove nothing.
  ASSERT_EQ(text::ascii_lower(p.server_host), build::SERVER_HOST);
  auto probe = probe_server(p, ANSWERS_WITHIN, server.target());
  ASSERT_TRUE(probe.has_value()) << conn_error_message(probe.error());
  EXPECT_EQ(server.requests().back()["host"], build::SERVER_HOST);
}

TEST_F(ApiAgainstDevServer, ProbeServer_InvalidServerIp_NoConnection) {
  // One value has an octet above 255, the other is a valid address after a space: the text is
  // refused as it stands, without trimming.
  for (const char* ip : {"10.0.0.300", " 10.0.0.5"}) {
    Policy p = server.policy();
    p.server_ip = ip;
    auto probe = probe_server(p, ANSWERS_WITHIN, server.target());
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), (ConnError{ConnError::Other, "IP do servidor inválido na política"}));
    EXPECT_EQ(conn_error_message(probe.error()), "Falha de conexão: IP do servidor inválido na política");
  }
  // The error alone could also come after an attempt to connect; the empty log shows that no
  // request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiAgainstDevServer, ProbeServer_ProxyVariables_Ignored) {
  // The proxy address refuses connections, so the probe can succeed only by going straight to the
  // server. `ProbeCloud_SystemProxy_Honoured` uses the same trick for the opposite result.
  LoopbackSocket closed(false);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.port());
  no_proxy.env.set("https_proxy", proxy);
  no_proxy.env.set("HTTPS_PROXY", proxy);
  no_proxy.env.set("all_proxy", proxy);
  EXPECT_TRUE(probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value());
}

TEST_F(ApiAgainstDevServer, ProbeServer_Silent_NoResponseWhenTimeOutEnds) {
  server.control("silence", {{"on", true}});
  auto probe = probe_server(server.policy(), 1s, server.target());
  // Lifted before the assertions, because a failed ASSERT leaves the test at once and would skip
  // this line.
  server.control("silence", {{"on", false}});
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, ConnError::NoResponse);
}

// The stand-in server can hold one path (the page) while the probe's path answers: the e2e tests
// use it for a company page that never loads while the route stays direct.
TEST_F(ApiAgainstDevServer, ProbeServer_OtherPathHeld_StillAnswers) {
  server.control("silence", {{"on", true}, {"path", "/"}});
  const std::string page = server_base(server.policy()) + "/";
  EXPECT_TRUE(probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value());
  // Makes a new client for each request, as `send` is called on an rvalue. The time-out is a
  // parameter because the held page should give up after 1 s, while the released one gets the full
  // budget.
  auto get_page = [&](std::chrono::seconds timeout) {
    return std::move(*server_client(server.policy(), timeout, server.target())).send({.url = page});
  };
  auto held = get_page(1s);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().timed_out) << held.error().detail;

  server.control("silence", {{"on", false}});
  auto released = get_page(ANSWERS_WITHIN);
  ASSERT_TRUE(released.has_value()) << released.error().detail;
  EXPECT_EQ(released->status, 200);
}

TEST_F(ApiAgainstDevServer, ProbeServer_SlowerThanTimeOut_NoResponse) {
  // The answer does come, but 1.5 s after the budget of 1 s has ended; it must be classified like
  // a server that says nothing.
  server.control("delay", {{"ms", 2500}});
  auto probe = probe_server(server.policy(), 1s, server.target());
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, ConnError::NoResponse);
}

TEST_F(ApiAgainstDevServer, ProbeServer_ConcurrentCalls_AllSucceed) {
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 6; ++i) {
    // `std::launch::async` forces a thread for each call. With the default policy the calls could
    // be deferred and run one after another inside `get()`, and nothing would overlap.
    calls.push_back(std::async(std::launch::async, [&] {
      return probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value();
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

// Not on the fixture, because each case needs a server started with its own certificate.
TEST(ProbeServerTls, UntrustedExpiredOrWrongName_Certificate) {
  NoProxyEnv no_proxy;
  struct Case {
    const char* certificate;
    // Null keeps the host name of the server's own policy, so the certificate alone is at fault in
    // those cases.
    const char* server_host;
    ConnError::Kind kind;
  };
  const Case cases[] = {
      {"untrusted", nullptr, ConnError::Certificate},       // issued by another CA
      {"expired", nullptr, ConnError::CertificateDate},     // by the right CA, out of its validity period
      {"dev", "outro.varnel.lan", ConnError::Certificate},  // valid, for another name
  };
  for (const auto& c : cases) {
    DevServer server(DevServer::Options{.certificate = c.certificate});
    Policy p = server.policy();
    if (c.server_host != nullptr) p.server_host = c.server_host;
    auto probe = probe_server(p, ANSWERS_WITHIN, server.target());
    ASSERT_FALSE(probe.has_value()) << c.certificate;
    // The raw text is printed on failure because the kind alone does not tell which certificate
    // check gave it.
    EXPECT_EQ(probe.error().kind, c.kind) << c.certificate << " " << probe.error().raw;
  }
}

TEST(ProbeServerTransport, LoopbackSockets_ClassifiedByWhatTheyDo) {
  NoProxyEnv no_proxy;
  // Listening and Dropping stall at different stages: with the first the TCP connection completes
  // and the TLS handshake gets no answer, with the second not even TCP completes. Both must come
  // out as NoResponse.
  enum class Kind { Closed, Listening, Dropping };
  struct Case {
    Kind kind;
    ConnError::Kind expected;
  };
  const Case cases[] = {
      {Kind::Closed, ConnError::Refused},        // nothing listens: refused
      {Kind::Listening, ConnError::NoResponse},  // accepts TCP, never answers
      {Kind::Dropping, ConnError::NoResponse},   // connection attempts silently dropped
  };
  for (const auto& c : cases) {
    // Dropping starts as a listening socket too, since `fill_backlog` needs the descriptor open;
    // only Closed gives it up.
    LoopbackSocket socket(c.kind != Kind::Closed);
    if (c.kind == Kind::Dropping) socket.fill_backlog();
    Policy p = Policy::defaults();
    p.server_ip = "127.0.0.1";
    auto probe = probe_server(p, 1s, ApiTarget{.server_port = socket.port()});
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().kind, c.expected) << static_cast<int>(c.kind);
  }
}

TEST_F(ApiAgainstDevServer, ProbeServer_Redirects_FollowedUpToTen) {
  // First a redirect that leads to a 200, which must be followed; then one that points at itself,
  // which must end with an error instead of running for ever.
  server.respond("/api/health", 302, "", {{"Location", "/api/health-2"}});
  server.respond("/api/health-2", 200);
  EXPECT_TRUE(probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value());
  server.respond("/api/health", 302, "", {{"Location", "/api/health"}});
  auto loop = probe_server(server.policy(), ANSWERS_WITHIN, server.target());
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, ConnError::Other);
  // The log covers both probes: 302 and 200 make two for the first one, and the loop adds eleven,
  // 13 in total.
  EXPECT_EQ(server.requests().size(), 2u + 11u);  // the first, then ten redirects followed
}

TEST(ProbeServerIpv6, LiteralPinned) {
  NoProxyEnv no_proxy;
  DevServer server(DevServer::Options{.listen = "::1"});
  Policy p = server.policy();
  // Checks the premise that the policy carries the bare IPv6 literal, without brackets; the
  // request must still name the host and not the address.
  ASSERT_EQ(p.server_ip, "::1");
  auto probe = probe_server(p, ANSWERS_WITHIN, server.target());
  ASSERT_TRUE(probe.has_value()) << conn_error_message(probe.error());
  EXPECT_EQ(server.requests().back()["host"], build::SERVER_HOST);
}

// ---- probe_cloud ----

TEST_F(ApiAgainstDevServer, ProbeCloud_TrailingSlashes_OneSlashBeforeHealth) {
  Policy p = server.policy();
  // The path must come out as `/tavo/api/health` with single slashes, so all three trailing
  // slashes have to go, not just one.
  p.cloud_url = std::string(build::CLOUD_URL) + "///";
  auto probe = probe_cloud(p, ANSWERS_WITHIN, server.target());
  ASSERT_TRUE(probe.has_value()) << conn_error_message(probe.error());
  const auto last = server.requests().back();
  EXPECT_EQ(last["host"], build::CLOUD_HOST);
  EXPECT_EQ(last["path"], "/tavo/api/health");
  EXPECT_EQ(last["user_agent"], "VarnelTavo/1.2.5");
}

TEST_F(ApiAgainstDevServer, ProbeCloud_Status_OtherWithCode) {
  server.respond("/tavo/api/health", 503);
  auto probe = probe_cloud(server.policy(), ANSWERS_WITHIN, server.target());
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), (ConnError{ConnError::Other, "HTTP 503"}));
}

TEST_F(ApiAgainstDevServer, ProbeCloud_InternalCaNotTrusted_Certificate) {
  // A copy, so that removing the extra root does not touch the target that the server hands out.
  ApiTarget target = server.target();
  target.plain_extra_root_for_test.clear();  // the system's roots only, as in the product
  auto probe = probe_cloud(server.policy(), ANSWERS_WITHIN, target);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, ConnError::Certificate);
}

// The parsed roots are shared by the clients of a process, one set for each list of roots: clients
// that trust the internal CA, before and beside the others, leave the others' set as it was.
TEST_F(ApiAgainstDevServer, TrustedRoots_InternalCaOnlyForClientsGivenIt) {
  ApiTarget system_only = server.target();
  system_only.plain_extra_root_for_test.clear();
  // True only when the probe fails because of the certificate. A time-out or a refused connection
  // gives false, so an unrelated failure cannot pass for distrust.
  auto refused = [&] {
    auto probe = probe_cloud(server.policy(), ANSWERS_WITHIN, system_only);
    return !probe.has_value() && probe.error().kind == ConnError::Certificate;
  };
  // The order matters: a client with the internal CA comes first, so that if its root leaked into
  // a shared set, the refusal expected next would turn into a success.
  ASSERT_TRUE(probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value());
  EXPECT_TRUE(refused());
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 12; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Twelve calls
    // taken modulo 3 give four of each kind, so trusting and distrusting clients overlap.
    calls.push_back(std::async(std::launch::async, [&, i] {
      switch (i % 3) {
        case 0:
          return probe_server(server.policy(), ANSWERS_WITHIN, server.target()).has_value();
        case 1:
          return probe_cloud(server.policy(), ANSWERS_WITHIN, server.target()).has_value();
        default:
          return refused();
      }
    }));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(calls[i].get()) << "call " << i;
  // Asked once more after the mixed load, in case the concurrent clients altered the system-only
  // set after the earlier refusals.
  EXPECT_TRUE(refused());
}

TEST_F(ApiAgainstDevServer, ProbeCloud_SystemProxy_Honoured) {
  LoopbackSocket closed(false);
  no_proxy.env.set("https_proxy", "http://127.0.0.1:" + std::to_string(closed.port()));
  auto probe = probe_cloud(server.policy(), ANSWERS_WITHIN, server.target());
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().kind, ConnError::Refused);
  // The empty log shows that there is no fallback to a direct connection when the proxy refuses.
  EXPECT_TRUE(server.requests().empty());
}

// ---- authenticated calls ----

TEST_F(ApiAgainstDevServer, FetchConfig_KnownDevice_Done) {
  // The same object is served as JSON and compared with the result, so the members left at their
  // defaults here are checked as well.
  DeviceConfig expected{.address = "10.77.0.5/32",
                        .server_public_key = "c2VydmVy",
                        .endpoints = {"vpn.varnel.com.br:51820"},
                        .allowed_ips = {"10.40.8.20/32"}};
  server.control("config", device_config_to_json(expected));
  auto outcome = fetch_config(server.policy(), TOKEN, server.target());
  ASSERT_EQ(outcome.kind, ApiOutcome<DeviceConfig>::Done) << outcome.error;
  EXPECT_EQ(outcome.value, expected);  // only the required members: mtu 0, keepalive 0, no key
  const auto last = server.requests().back();
  EXPECT_EQ(last["method"], "GET");
  EXPECT_EQ(last["path"], "/api/client/config");
  EXPECT_EQ(last["authorization"], "Bearer " + std::string(TOKEN));
}

// The stand-in hands out only loopback literals: a test client that loses its direct route never
// looks the company's real endpoint name up in the public DNS.
TEST_F(ApiAgainstDevServer, FetchConfig_DefaultConfig_EndpointIsALoopbackLiteral) {
  auto outcome = fetch_config(server.policy(), TOKEN, server.target());
  ASSERT_EQ(outcome.kind, ApiOutcome<DeviceConfig>::Done) << outcome.error;
  // Without this an empty list would pass, since the loop below would check nothing.
  ASSERT_FALSE(outcome.value.endpoints.empty());
  for (const auto& endpoint : outcome.value.endpoints) {
    // Splits at the last colon, so "host:port" gives "host".
    const auto host = endpoint.substr(0, endpoint.rfind(':'));
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    EXPECT_FALSE(ec) << endpoint;
    // `ec` is tested again because EXPECT_FALSE does not stop the test, and after a failed parse
    // the address is not the endpoint's.
    EXPECT_TRUE(!ec && address.is_loopback()) << endpoint;
  }
}

TEST_F(ApiAgainstDevServer, AuthenticatedCalls_401Or403_RevokedWhateverTheBody) {
  for (int status : {401, 403}) {
    // The bodies are empty, JSON shaped like a reply, and HTML: the status must decide before the
    // body is parsed, or some of these would turn into Failed.
    for (const char* body : {"", R"({"config":{}})", "<html>nope</html>"}) {
      server.respond("/api/client/config", status, body);
      server.respond("/api/client/heartbeat", status, body);
      EXPECT_EQ(fetch_config(server.policy(), TOKEN, server.target()).kind,
                ApiOutcome<DeviceConfig>::Revoked);
      EXPECT_EQ(send_heartbeat(server.policy(), TOKEN, "direto", server.target()).kind,
                ApiOutcome<HeartbeatReply>::Revoked);
    }
  }
  server.control("reset");
  server.control("tokens", {{"revoke", TOKEN}, {"status", 403}});
  EXPECT_EQ(fetch_config(server.policy(), TOKEN, server.target()).kind, ApiOutcome<DeviceConfig>::Revoked);
  // A token the server has never been given ends the same way as one that was revoked.
  EXPECT_EQ(fetch_config(server.policy(), "unknown-token-xxxxxxxx", server.target()).kind,
            ApiOutcome<DeviceConfig>::Revoked);
}

TEST_F(ApiAgainstDevServer, FetchConfig_BadReply_Failed) {
  struct Case {
    int status;
    const char* body;
    // Compared as a prefix, so the text that follows a parse error may vary without breaking the
    // test.
    const char* error_starts;
  };
  // With a 200 the fault is in the body and the message says so, naming the absent member where
  // there is one. With another status the body is not judged: the 500 carries a `config` and still
  // reads "HTTP 500". A 204 fails here, although it satisfies the health probe, because a
  // configuration is needed.
  const Case cases[] = {
      {200, R"({"other":1})", "resposta inválida do servidor: campo ausente: config"},
      {200, R"({"config":null})", "resposta inválida do servidor"},
      {200, "not json", "resposta inválida do servidor"},
      {200, R"({"config":{"address":"a"}})",
       "resposta inválida do servidor: campo ausente: server_public_key"},
      {500, R"({"config":{}})", "HTTP 500"},
      {204, "", "HTTP 204"},
      {404, "", "HTTP 404"},
  };
  for (const auto& c : cases) {
    server.respond("/api/client/config", c.status, c.body);
    auto outcome = fetch_config(server.policy(), TOKEN, server.target());
    ASSERT_EQ(outcome.kind, ApiOutcome<DeviceConfig>::Failed) << c.body;
    EXPECT_TRUE(outcome.error.starts_with(c.error_starts)) << c.body << " -> " << outcome.error;
  }
}

TEST_F(ApiAgainstDevServer, FetchConfig_TransportFailure_FailedWithText) {
  // `fetch_config` takes no time-out from its caller, so the delay has to outlast its built-in
  // one: 8 s against 6 s leaves a margin of 2 s.
  server.control("delay", {{"ms", 8000}});
  // The call's own 6 s time-out ends it.
  auto outcome = fetch_config(server.policy(), TOKEN, server.target());
  ASSERT_EQ(outcome.kind, ApiOutcome<DeviceConfig>::Failed);
  // Only checked for being there: the wording of a transport failure is not part of what this test
  // fixes.
  EXPECT_FALSE(outcome.error.empty());
}

TEST_F(ApiAgainstDevServer, SendHeartbeat_BodyAndReply) {
  server.control("heartbeat", {{"status", "ok"}, {"update_required", true}, {"min_version", "1.3.0"}});
  auto outcome = send_heartbeat(server.policy(), TOKEN, "tunel", server.target());
  ASSERT_EQ(outcome.kind, ApiOutcome<HeartbeatReply>::Done) << outcome.error;
  EXPECT_EQ(outcome.value, (HeartbeatReply{.status = "ok", .update_required = true, .min_version = "1.3.0"}));
  const auto last = server.requests().back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["path"], "/api/client/heartbeat");
  EXPECT_EQ(last["content_type"], "application/json");
  EXPECT_EQ(last["authorization"], "Bearer " + std::string(TOKEN));
  // Compared as raw text, so the order of the members, the compact form and the empty `endpoint`
  // are all fixed by this line. The call's path argument, "tunel", appears unchanged.
  EXPECT_EQ(last["body"], R"({"endpoint":"","path":"tunel","version":"1.2.5"})");
}

TEST_F(ApiAgainstDevServer, SendHeartbeat_EmptyObjectOr204) {
  // An empty object is a valid reply: each member is optional and falls back to its default, so no
  // update is demanded.
  server.respond("/api/client/heartbeat", 200, "{}");
  auto empty = send_heartbeat(server.policy(), TOKEN, "direto", server.target());
  ASSERT_EQ(empty.kind, ApiOutcome<HeartbeatReply>::Done) << empty.error;
  EXPECT_FALSE(empty.value.update_required);
  EXPECT_EQ(empty.value.min_version, "");
  server.respond("/api/client/heartbeat", 204);
  auto no_content = send_heartbeat(server.policy(), TOKEN, "direto", server.target());
  // A 204 has no JSON to read and counts as a failure, even though it is a success status in HTTP.
  EXPECT_EQ(no_content.kind, ApiOutcome<HeartbeatReply>::Failed);
  EXPECT_EQ(no_content.error, "HTTP 204");
}

TEST_F(ApiAgainstDevServer, DeleteDevice_TokenForgotten) {
  delete_device(server.policy(), TOKEN, server.target());
  // Taken before the `fetch_config` below, which adds a request of its own and would become the
  // last one.
  const auto last = server.requests().back();
  EXPECT_EQ(last["method"], "DELETE");
  EXPECT_EQ(last["path"], "/api/client/device");
  EXPECT_EQ(last["authorization"], "Bearer " + std::string(TOKEN));
  // The call returns no result to check, so its effect is seen from outside: the same token is now
  // refused.
  EXPECT_EQ(fetch_config(server.policy(), TOKEN, server.target()).kind, ApiOutcome<DeviceConfig>::Revoked);
}

// There is no assertion because the return is the check: an exception that escaped `delete_device`
// would be reported as a failure by GoogleTest.
TEST(DeleteDevice, ServerDown_ReturnsQuietly) {
  NoProxyEnv no_proxy;
  LoopbackSocket closed(false);
  Policy p = Policy::defaults();
  p.server_ip = "127.0.0.1";
  delete_device(p, TOKEN, ApiTarget{.server_port = closed.port()});
}

// ---- the client itself ----

TEST_F(ApiAgainstDevServer, HttpClient_BodyKeptStreamedOrRefused) {
  const std::string big(5000, 'x');
  server.respond("/big", 200, big);
  const std::string url = server_base(server.policy()) + "/big";
  // A new client for each of the four requests, as `send` is called on an rvalue; none of them
  // depends on the state the one before left.
  auto client = [&] { return std::move(*server_client(server.policy(), ANSWERS_WITHIN, server.target())); };

  auto kept = client().send({.url = url});
  ASSERT_TRUE(kept.has_value()) << kept.error().detail;
  EXPECT_EQ(kept->body, big);
  // Looked up in lower case, whatever spelling the server used for the header.
  EXPECT_EQ(kept->header("content-type"), "application/json");

  std::string streamed;
  std::optional<std::uint64_t> total;
  // With `on_chunk` set, the data goes to the callback and the reply's own body stays empty. The
  // callback may run several times: the pieces are appended, and the total must read 5000 at the
  // last one.
  auto chunks =
      client().send({.url = url, .on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> t) {
                       streamed.append(chunk);
                       total = t;
                       return true;
                     }});
  ASSERT_TRUE(chunks.has_value()) << chunks.error().detail;
  EXPECT_EQ(streamed, big);
  EXPECT_EQ(total, 5000u);
  EXPECT_TRUE(chunks->body.empty());

  // The body of 5000 bytes exceeds the limit of 100, and the call fails as a whole instead of
  // returning the first 100 bytes.
  auto too_large = client().send({.url = url, .max_body = 100});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().display, "resposta grande demais (mais de 100 bytes)");

  // Returning false from the callback ends the transfer, which is reported as an error and not as
  // a short success.
  auto aborted = client().send({.url = url, .on_chunk = [](std::string_view, auto) { return false; }});
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().display, "transferência interrompida");
}

// ---- probe_in_office ----

// The LAN 127.0.0.0/22 with its probe address on a loopback port.
OfficeProbe loopback_office(std::uint16_t port, std::chrono::milliseconds timeout = 1500ms) {
  // A /22 leaves 10 bits for hosts, 1024 addresses, so the third octet runs from 0 to 3 and an
  // address with 4 there is just outside.
  return OfficeProbe{.lan = asio::ip::make_network_v4("127.0.0.0/22"),
                     .probe = {asio::ip::make_address_v4("127.0.0.1"), port},
                     .timeout = timeout};
}

TEST(ProbeInOffice, AddressInPrefix_ConnectsToTheProbe) {
  LoopbackSocket listener(true);
  const OfficeProbe office = loopback_office(listener.port());
  const std::vector<Ipv4> inside = {asio::ip::make_address_v4("127.0.0.1")};  // held by lo
  EXPECT_TRUE(probe_in_office(inside, office));
  // The kernel completes the connection without an accept, so it is still queued here. Exactly one
  // shows that the result came from a real connection and that the probe was not repeated.
  EXPECT_EQ(listener.pending_connections(), 1);
}

TEST(ProbeInOffice, NoAddressInPrefix_NoConnection) {
  LoopbackSocket listener(true);
  const OfficeProbe office = loopback_office(listener.port());
  // Three ways to have no match: no address at all, one just past the end of the prefix, and one
  // from an unrelated network.
  for (const auto& addresses :
       {std::vector<Ipv4>{}, std::vector<Ipv4>{asio::ip::make_address_v4("127.0.4.1"),
                                               asio::ip::make_address_v4("192.168.0.10")}}) {
    EXPECT_FALSE(probe_in_office(addresses, office));
  }
  // A false result could also come from a failed probe; the empty queue shows that no connection
  // was made.
  EXPECT_EQ(listener.pending_connections(), 0);
}

TEST(ProbeInOffice, ProbeSilent_FalseWhenTimeOutEnds) {
  LoopbackSocket listener(true);
  // Needed because a listener that merely does not accept still completes connections in the
  // kernel, and the probe would return true.
  listener.fill_backlog();
  const OfficeProbe office = loopback_office(listener.port(), 300ms);
  EXPECT_FALSE(probe_in_office(std::vector<Ipv4>{asio::ip::make_address_v4("127.0.0.1")}, office));
}

TEST(ProbeInOffice, ProbeUnreachable_False) {
  LoopbackSocket closed(false);
  const OfficeProbe office = loopback_office(closed.port());
  // Being inside the prefix is not enough: a refused connection gives false, as silence does.
  EXPECT_FALSE(probe_in_office(std::vector<Ipv4>{asio::ip::make_address_v4("127.0.0.1")}, office));
}

}  // namespace
}  // namespace tavo
