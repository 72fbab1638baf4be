// parse_absolute_url: what counts as absolute, the normalised form and the host of an address.
#include "app/src/core/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavo {
namespace {

TEST(UrlTest, NormalisedForms) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM/A?B#C", "https://example.com/A?B#C"},
      {"http://a.b:80/x/../y", "http://a.b/y"},
      {"https://a.b:443/./x/./", "https://a.b/x/"},
      {"https://a.b:8443/", "https://a.b:8443/"},
      {"  https://a.b/x\t y\n", "https://a.b/x%20y"},
      {"https://x.com/a b?q=1 2#f g", "https://x.com/a%20b?q=1%202#f%20g"},
      {"https://x.com/ação", "https://x.com/a%C3%A7%C3%A3o"},
      {"http:\\\\a.b\\c", "http://a.b/c"},
      {"https://user:pw@a.b/", "https://user:pw@a.b/"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"https://a.b/%2e%2E/c", "https://a.b/c"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"qrc:/ui/index.html", "qrc:/ui/index.html"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const auto& c : cases) {
    auto url = parse_absolute_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->text(), c.out) << c.in;
  }
}

// The normalised text is itself normalised: it reads back as the same URL, also where a path
// without a host begins with an empty segment and would otherwise read as a host.
TEST(UrlTest, NormalisedTextReadsBackTheSame) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"foo:/.//evil.example/p", "foo:/.//evil.example/p"},
      {"foo:/a/..//evil.example/p", "foo:/.//evil.example/p"},
      {"f:/ile/..//.file://x/t", "f:/.//.file://x/t"},
      {"foo://host//p", "foo://host//p"},
      {"https://a.b//p", "https://a.b//p"},
  };
  for (const auto& c : cases) {
    const auto url = parse_absolute_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->text(), c.out) << c.in;
    const auto again = parse_absolute_url(url->text());
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(again->text(), url->text()) << c.in;
    EXPECT_EQ(again->host, url->host) << c.in;
    EXPECT_EQ(again->path, url->path) << c.in;
  }
}

TEST(UrlTest, NotAbsoluteOrMalformed) {
  for (std::string_view in : {"", "   ", "/relative/path", "relative", "example.com", "1http://a.b",
                              "http://", "https://exa mple.com/", "https://a.b:99999/", "https://a.b:8x/",
                              "https://ã.com/", "https://a<b.com/", "https://[zz]/"}) {
    EXPECT_FALSE(parse_absolute_url(in)) << in;
  }
}

TEST(UrlTest, Components) {
  auto url = parse_absolute_url("https://Nuvem.Varnel.com.br:443/tavo/app?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "nuvem.varnel.com.br");
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->path, "/tavo/app");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_TRUE(url->special());
}

TEST(UrlTest, HostOfAnAddress) {
  struct Case {
    std::string_view url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://tavo.varnel.lan", "tavo.varnel.lan"},
      {"https://TAVO.Varnel.lan:8443/app?x=1#y", "tavo.varnel.lan"},
      {"http://usuario:senha@nuvem.test/", "nuvem.test"},
      {"https://[::1]:8443/", "::1"},
      {"https://127.0.0.1:9443", "127.0.0.1"},
      {"https:///caminho", "caminho"},  // browsers skip any run of slashes before the host
      {"file:///opt/varnel-tavo/ui/index.html", std::nullopt},
      {"qrc:/ui/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"https://", std::nullopt},
      {"nuvem.test/", std::nullopt},
      {"https://nuvem test/", std::nullopt},
      {"", std::nullopt},
      {"1https://x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(UrlTest, BaseHostStripsSchemesInOrder) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"https://nuvem.varnel.com.br/", "nuvem.varnel.com.br"},
      {"https://https://nuvem.test", "nuvem.test"},
      {"https://http://http://nuvem.test/x", "nuvem.test"},
      {"http://https://nuvem.test/", "https"},
      {"nuvem.test:8443/app", "nuvem.test"},
      {"HTTPS://Nuvem.test/", "https"},
      {"", ""},
  };
  for (const auto& [base, host] : cases) EXPECT_EQ(base_host(base), host) << base;
}

}  // namespace
}  // namespace tavo
