// The HTTP clients' base URLs, what they refuse to pin, and response headers, without any network.
#include "app/src/http/http_client.h"

#include <gtest/gtest.h>

#include "tavo/build_config.h"

namespace tavo {
namespace {

// Checks how policy values turn into base URLs and which ones make building a client fail.
// server_client and plain_client return either a client or an error text, and the tests only build
// clients, never send a request. Each case starts from Policy::defaults() or fresh options, so one
// bad value cannot affect the next.
TEST(Bases, ServerAsConfigured_CloudWithoutTrailingSlashes) {
  Policy p = Policy::defaults();
  p.server_host = "Tavo.Varnel.LAN";
  // The host keeps its letter case; only the scheme is added.
  EXPECT_EQ(server_base(p), "https://Tavo.Varnel.LAN");
  for (const char* url :
       {"https://nuvem.example/tavo", "https://nuvem.example/tavo/", "https://nuvem.example/tavo///"}) {
    p.cloud_url = url;
    EXPECT_EQ(cloud_base(p), "https://nuvem.example/tavo") << url;
  }
}

TEST(ServerClient, InvalidServerIp_RefusedBeforeAnyNetwork) {
  // Windows' own parser takes the short, octal and hexadecimal forms and brackets: refused as on Linux.
  for (const char* ip :
       {"10.0.0.300", " 10.0.0.5", "10.0.0.5 ", "", "tavo.varnel.lan", "10.0.0", "010.0.0.5", "127.1",
        "0x7f.0.0.1", "fe80::1%eth0", "[::1]", "[::1]:443", "::ffff:10.0.0", "10.0.0.5:443"}) {
    Policy p = Policy::defaults();
    p.server_ip = ip;
    auto client = server_client(p, std::chrono::seconds(1));
    // Has to stop the test: error() may only be read when there is no client.
    ASSERT_FALSE(client.has_value()) << ip;
    EXPECT_EQ(client.error(), "IP do servidor inválido na política");
  }
  // Shows the refusals above are not too broad: IPv6 in either letter case and a complete
  // IPv4-mapped address are taken.
  for (const char* ip : {"127.0.0.1", "::1", "2001:db8::5", "2001:DB8::5", "::ffff:10.0.0.5", "10.40.8.20"}) {
    Policy p = Policy::defaults();
    p.server_ip = ip;
    EXPECT_TRUE(server_client(p, std::chrono::seconds(1)).has_value()) << ip;
  }
}

TEST(ServerClient, HostThatCannotBePinned_Refused) {
  for (const char* host :
       {"", "tavo.varnel.lan:8443", "evil.example/x", "user@tavo.varnel.lan", "tavo varnel", "[::1]"}) {
    Policy p = Policy::defaults();
    // A valid IP, so that the refusal can only be about the host.
    p.server_ip = "127.0.0.1";
    p.server_host = host;
    auto client = server_client(p, std::chrono::seconds(1));
    ASSERT_FALSE(client.has_value()) << host;
    EXPECT_EQ(client.error(), "nome do servidor inválido na política");
  }
}

TEST(PlainClient, ExtraRootNotACertificate_RefusedThenAValidOneTaken) {
  // The second text has proper markers and valid base64, but AAAA decodes to three zero bytes,
  // which is no certificate.
  for (const char* pem :
       {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto client = plain_client(std::chrono::seconds(1), {.plain_extra_root_for_test = pem});
    ASSERT_FALSE(client.has_value()) << pem;
    EXPECT_EQ(client.error(), "certificado da CA interna inválido");
  }
  EXPECT_TRUE(plain_client(std::chrono::seconds(1),
                           {.plain_extra_root_for_test = std::string(build::INTERNAL_CA_PEM)})
                  .has_value());
}

TEST(HttpResponse, Header_CaseInsensitiveFirstMatch) {
  // Two entries differ only in case, so the result shows that list order decides, not the closer
  // spelling.
  HttpResponse r{.status = 200, .headers = {{"date", "one"}, {"Date", "two"}}, .body = ""};
  EXPECT_EQ(r.header("DATE"), "one");
  EXPECT_EQ(r.header("X-None"), std::nullopt);
}

}  // namespace
}  // namespace tavo
