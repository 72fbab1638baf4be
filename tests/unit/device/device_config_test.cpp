// DeviceConfig written and read back, its defaults and its errors.
#include "app/src/device/device_config.h"

#include <gtest/gtest.h>

#include "tests/support/device_configs.h"

namespace tavo {
namespace {

TEST(DeviceConfig, WrittenAndReadBack_Identical) {
  for (DeviceConfig config :
       {test::full_device_config(),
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

}  // namespace
}  // namespace tavo
