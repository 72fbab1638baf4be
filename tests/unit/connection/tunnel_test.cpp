// The WireGuard configuration text and the choice of the peer endpoint.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/src/connection/tunnel.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

// Checks that tunnel settings become the exact WireGuard text, and that the peer endpoint is the
// first list entry that yields an IPv4 address. The text tests start from one shared configuration
// and change only the members under test. The endpoint tests pass in a resolver that answers from
// a table, then compare both the chosen address and the hosts looked up, so a needless lookup
// fails as surely as a wrong choice. The last two tests cover the system resolver and the message
// for a tunnel host that does not resolve.
DeviceConfig base_config() {
  DeviceConfig config;
  config.address = "10.77.0.23/32";
  config.server_public_key = "SERVERpublicKEY0000000000000000000000000000=";
  config.endpoints = {"vpn.varnel.com.br:51820"};
  config.allowed_ips = {"10.40.8.20/32"};
  return config;
}

constexpr std::string_view PRIVATE_KEY = "cHVsjwT2CR8vIGnvb4PxfDxnjn7pNUOuU4IsJtYiJIP=";

// The Endpoint line comes from the third argument, not from config.endpoints, so the host name
// held there must not show up in the text. An unset option leaves out its whole line; the blank
// line between the sections counts as one of the eight.
TEST(WireguardConfigText, UnsetOptionsGiveExactlyEightLines) {
  EXPECT_EQ(wireguard_config_text(PRIVATE_KEY, base_config(), "192.0.2.10:51820"),
            "[Interface]\n"
            "PrivateKey = cHVsjwT2CR8vIGnvb4PxfDxnjn7pNUOuU4IsJtYiJIP=\n"
            "Address = 10.77.0.23/32\n"
            "\n"
            "[Peer]\n"
            "PublicKey = SERVERpublicKEY0000000000000000000000000000=\n"
            "AllowedIPs = 10.40.8.20/32\n"
            "Endpoint = 192.0.2.10:51820\n");
}

TEST(WireguardConfigText, OptionsAppearInTheirPlaces) {
  DeviceConfig config = base_config();
  config.mtu = 1380;
  config.keepalive = 25;
  config.preshared_key = "PSKpsk0000000000000000000000000000000000000=";
  config.allowed_ips = {"10.40.8.20/32", "10.40.8.10/32"};
  EXPECT_EQ(wireguard_config_text(PRIVATE_KEY, config, "192.0.2.10:51820"),
            "[Interface]\n"
            "PrivateKey = cHVsjwT2CR8vIGnvb4PxfDxnjn7pNUOuU4IsJtYiJIP=\n"
            "Address = 10.77.0.23/32\n"
            "MTU = 1380\n"
            "\n"
            "[Peer]\n"
            "PublicKey = SERVERpublicKEY0000000000000000000000000000=\n"
            "PresharedKey = PSKpsk0000000000000000000000000000000000000=\n"
            "AllowedIPs = 10.40.8.20/32, 10.40.8.10/32\n"
            "Endpoint = 192.0.2.10:51820\n"
            "PersistentKeepalive = 25\n");
}

// The list is joined with ", " and nothing is dropped: an empty list still gives its line, and an
// empty first element leaves a leading comma.
TEST(WireguardConfigText, AllowedNetworksAreJoinedAsHeld) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "AllowedIPs = \n"},
      {{"10.40.8.20/32"}, "AllowedIPs = 10.40.8.20/32\n"},
      {{"10.40.8.20/32", "10.40.8.10/32", "10.77.0.1/32"},
       "AllowedIPs = 10.40.8.20/32, 10.40.8.10/32, 10.77.0.1/32\n"},
      {{"", "10.40.8.10/32"}, "AllowedIPs = , 10.40.8.10/32\n"},
  };
  for (const auto& [networks, line] : cases) {
    DeviceConfig config = base_config();
    config.allowed_ips = networks;
    const std::string text = wireguard_config_text(PRIVATE_KEY, config, "192.0.2.10:51820");
    // The newline in front and "Endpoint = " behind pin the whole line, so a longer list that
    // merely contains the expected networks does not match.
    EXPECT_NE(text.find("\n" + line + "Endpoint = "), std::string::npos) << text;
  }
}

// A resolver that answers from a table and records what it was asked.
struct ScriptedResolver {
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive it.
  Resolver resolver() {
    return [this](const std::string& host) {
      // Recorded before the table is searched, so hosts without an answer are listed too.
      asked.push_back(host);
      auto it = answers.find(host);
      return it == answers.end() ? std::vector<std::string>{} : it->second;
    };
  }
};

TEST(ChooseEndpoint, FirstEntryWithAnIpv4AddressWins) {
  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
    std::optional<std::string> chosen;
    std::vector<std::string> asked;
  };
  // The last member shows where the search stops and what is rejected before any lookup. For
  // "mixed.test:8o" it stays empty although the host has an IPv4 address, because the port is
  // parsed first. Port 65536 is refused, while 0 is accepted.
  const std::vector<Case> cases = {
      {"empty list: no lookup", {}, std::nullopt, {}},
      {"IPv6-only host, then a literal",
       {"v6only.test:51820", "192.0.2.7:51820"},
       "192.0.2.7:51820",
       {"v6only.test"}},
      {"unresolvable host, then a literal",
       {"nowhere.test:51820", "192.0.2.8:443"},
       "192.0.2.8:443",
       {"nowhere.test"}},
      {"first IPv4 address of a mixed answer", {"mixed.test:51820"}, "198.51.100.3:51820", {"mixed.test"}},
      {"literal taken without lookup", {"203.0.113.9:51820", "mixed.test:1"}, "203.0.113.9:51820", {}},
      {"IPv6 literal skipped without lookup", {"[2001:db8::1]:51820", "203.0.113.9:7"}, "203.0.113.9:7", {}},
      {"port limits", {"192.0.2.1:65536", "192.0.2.2:0"}, "192.0.2.2:0", {}},
      {"entries that do not parse",
       {"mixed.test", "mixed.test:", "mixed.test:-1", "mixed.test:8o", ":51820"},
       std::nullopt,
       {}},
      {"nothing resolves",
       {"nowhere.test:51820", "v6only.test:51820"},
       std::nullopt,
       {"nowhere.test", "v6only.test"}},
  };
  for (const Case& c : cases) {
    ScriptedResolver dns;
    dns.answers = {{"v6only.test", {"2001:db8::7"}},
                   {"mixed.test", {"2001:db8::5", "198.51.100.3", "198.51.100.4"}}};
    EXPECT_EQ(choose_endpoint(c.endpoints, dns.resolver()), c.chosen) << c.name;
    EXPECT_EQ(dns.asked, c.asked) << c.name;
  }
}

TEST(ChooseEndpoint, SystemResolverFindsLocalhost) {
  // localhost comes from the hosts file: no query leaves the machine.
  EXPECT_EQ(choose_endpoint({"localhost:51820"}, system_resolver()), "127.0.0.1:51820");
}

TEST(TunnelResolutionMessage, NamesTheTunnelHost) {
  EXPECT_EQ(tunnel_resolution_message(), "não foi possível resolver o endereço do túnel (" +
                                             std::string(build::TUNNEL_ENDPOINT_HOST) +
                                             "); verifique a internet");
}

}  // namespace
}  // namespace tavo
