// Parsing check and host of addresses the main window shows.
#include "app/src/url_parts.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(UrlPartsTest, HostAndValidity) {
  struct Case {
    std::string_view url;
    bool parses;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://tavo.varnel.lan", true, "tavo.varnel.lan"},
      {"https://TAVO.Varnel.lan:8443/app?x=1#y", true, "tavo.varnel.lan"},
      {"http://usuario:senha@nuvem.test/", true, "nuvem.test"},
      {"https://[::1]:8443/", true, "::1"},
      {"https://127.0.0.1:9443", true, "127.0.0.1"},
      {"file:///opt/varnel-tavo/ui/index.html", true, std::nullopt},
      {"qrc:/ui/index.html", true, std::nullopt},
      {"about:blank", true, std::nullopt},
      {"https://", false, std::nullopt},
      {"https:///caminho", false, std::nullopt},
      {"nuvem.test/", false, std::nullopt},
      {"https://nuvem test/", false, std::nullopt},
      {"", false, std::nullopt},
      {"1https://x", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parses_as_url(c.url), c.parses) << c.url;
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
}

TEST(UrlPartsTest, BaseHostStripsSchemesInOrder) {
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
