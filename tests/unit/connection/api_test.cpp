// Reply formats, addresses and base URLs of the server API client, without any network.
#include "app/src/http/http_client.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

DeviceConfig full_config() {
  return DeviceConfig{.address = "10.77.0.9/32",
                      .server_public_key = "c2VydmVyLXB1YmxpYy1rZXktLS0tLS0tLS0tLS0tLS0=",
                      .endpoints = {"vpn.varnel.com.br:51820", "203.0.113.7:51820"},
                      .allowed_ips = {"10.40.8.20/32", "10.77.0.1/32"},
                      .mtu = 1420,
                      .keepalive = 25,
                      .preshared_key = "cHNr"};
}

TEST(DeviceConfig, WrittenAndReadBack_Identical) {
  for (DeviceConfig config :
       {full_config(),
        DeviceConfig{
            .address = "10.77.0.2/32", .server_public_key = "k", .endpoints = {}, .allowed_ips = {}}}) {
    auto back = parse_device_config(write_device_config(config));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, config);
  }
}

TEST(DeviceConfig, Written_AllMembersInOrder) {
  DeviceConfig c{.address = "a", .server_public_key = "k", .endpoints = {"e:1"}, .allowed_ips = {"n"}};
  EXPECT_EQ(write_device_config(c),
            R"({"address":"a","server_public_key":"k","endpoints":["e:1"],"allowed_ips":["n"],"mtu":0,)"
            R"("keepalive":0,"preshared_key":""})");
}

TEST(DeviceConfig, OnlyRequiredMembers_DefaultsForTheRest) {
  auto c = parse_device_config(
      R"({"address":"a","server_public_key":"k","endpoints":["e:1"],"allowed_ips":["n"],"unknown":[1]})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->mtu, 0);
  EXPECT_EQ(c->keepalive, 0);
  EXPECT_EQ(c->preshared_key, "");
}

TEST(DeviceConfig, InvalidInput_ClearError) {
  struct Case {
    const char* json;
    const char* error_contains;
  };
  const Case cases[] = {
      {R"({"server_public_key":"k","endpoints":[],"allowed_ips":[]})", "campo ausente: address"},
      {R"({"address":"a","endpoints":[],"allowed_ips":[]})", "campo ausente: server_public_key"},
      {R"({"address":"a","server_public_key":"k","allowed_ips":[]})", "campo ausente: endpoints"},
      {R"({"address":"a","server_public_key":"k","endpoints":[]})", "campo ausente: allowed_ips"},
      {R"({"address":"a","address":"b","server_public_key":"k","endpoints":[],"allowed_ips":[]})",
       "repetido"},
      {R"({"address":1,"server_public_key":"k","endpoints":[],"allowed_ips":[]})", "address"},
      {R"({"address":"a","server_public_key":"k","endpoints":"e","allowed_ips":[]})", "endpoints"},
      {R"({"address":"a","server_public_key":"k","endpoints":[1],"allowed_ips":[]})", "endpoints"},
      {R"({"address":"a","server_public_key":"k","endpoints":[],"allowed_ips":[],"mtu":65536})", "mtu"},
      {R"({"address":"a","server_public_key":"k","endpoints":[],"allowed_ips":[],"keepalive":-1})",
       "keepalive"},
      {R"({"address":"a","server_public_key":"k","endpoints":[],"allowed_ips":[],"mtu":null})", "mtu"},
      {R"([])", "objeto"},
  };
  for (const auto& c : cases) {
    auto r = parse_device_config(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.error_contains), std::string::npos) << c.json << " -> " << r.error();
  }
}

TEST(ConfigReply, MissingNullOrBadConfig_Error) {
  for (const char* body :
       {R"({})", R"({"config":null})", R"({"config":{}})", R"("x")", "", "not json",
        R"({"config":{"address":"a","server_public_key":"k","endpoints":[],"allowed_ips":[]},)"
        R"("config":null})"}) {
    EXPECT_FALSE(parse_config_reply(body).has_value()) << body;
  }
  auto ok = parse_config_reply(R"({"other":1,"config":)" + write_device_config(full_config()) + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->config, full_config());
}

TEST(HeartbeatReply, Members_ReadWithDefaults) {
  auto empty = parse_heartbeat_reply("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, HeartbeatReply{});
  auto full =
      parse_heartbeat_reply(R"({"status":"ok","update_required":true,"min_version":"1.3.0","x":null})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (HeartbeatReply{.status = "ok", .update_required = true, .min_version = "1.3.0"}));
  EXPECT_FALSE(parse_heartbeat_reply(R"({"update_required":"yes"})").has_value());
  EXPECT_FALSE(parse_heartbeat_reply("[]").has_value());
}

TEST(HeartbeatBody, MembersInOrder) {
  EXPECT_EQ(heartbeat_body("tunel"), R"({"endpoint":"","path":"tunel","version":"1.2.5"})");
}

TEST(Bases, ServerAsConfigured_CloudWithoutTrailingSlashes) {
  Policy p = Policy::defaults();
  p.server_host = "Tavo.Varnel.LAN";
  EXPECT_EQ(server_base(p), "https://Tavo.Varnel.LAN");
  for (const char* url :
       {"https://nuvem.example/tavo", "https://nuvem.example/tavo/", "https://nuvem.example/tavo///"}) {
    p.cloud_url = url;
    EXPECT_EQ(cloud_base(p), "https://nuvem.example/tavo") << url;
  }
}

TEST(ServerClient, InvalidServerIp_RefusedBeforeAnyNetwork) {
  for (const char* ip : {"10.0.0.300", " 10.0.0.5", "10.0.0.5 ", "", "tavo.varnel.lan", "10.0.0", "010.0.0.5",
                         "fe80::1%eth0", "[::1]", "10.0.0.5:443"}) {
    Policy p = Policy::defaults();
    p.server_ip = ip;
    auto client = server_client(p, std::chrono::seconds(1));
    ASSERT_FALSE(client.has_value()) << ip;
    EXPECT_EQ(client.error(), "IP do servidor inválido na política");
  }
  for (const char* ip : {"127.0.0.1", "::1", "2001:db8::5", "10.40.8.20"}) {
    Policy p = Policy::defaults();
    p.server_ip = ip;
    EXPECT_TRUE(server_client(p, std::chrono::seconds(1)).has_value()) << ip;
  }
}

TEST(ServerClient, HostThatCannotBePinned_Refused) {
  for (const char* host :
       {"", "tavo.varnel.lan:8443", "evil.example/x", "user@tavo.varnel.lan", "tavo varnel", "[::1]"}) {
    Policy p = Policy::defaults();
    p.server_ip = "127.0.0.1";
    p.server_host = host;
    auto client = server_client(p, std::chrono::seconds(1));
    ASSERT_FALSE(client.has_value()) << host;
    EXPECT_EQ(client.error(), "nome do servidor inválido na política");
  }
}

TEST(ApiCalls, InvalidServerIp_Failed) {
  Policy p = Policy::defaults();
  p.server_ip = "10.0.0.300";
  auto config = fetch_config(p, "token");
  EXPECT_EQ(config.kind, ApiOutcome<DeviceConfig>::Failed);
  EXPECT_EQ(config.error, "IP do servidor inválido na política");
  auto beat = send_heartbeat(p, "token", "direto");
  EXPECT_EQ(beat.kind, ApiOutcome<HeartbeatReply>::Failed);
  EXPECT_EQ(beat.error, "IP do servidor inválido na política");
  delete_device(p, "token");  // returns without doing anything
}

TEST(HttpResponse, Header_CaseInsensitiveFirstMatch) {
  HttpResponse r{.status = 200, .headers = {{"date", "one"}, {"Date", "two"}}, .body = ""};
  EXPECT_EQ(r.header("DATE"), "one");
  EXPECT_EQ(r.header("X-None"), std::nullopt);
}

}  // namespace
}  // namespace tavo
