// Reply formats and the server calls, without any network.
#include "app/src/connection/api.h"

#include <gtest/gtest.h>

#include "tests/support/device_configs.h"

namespace tavo {
namespace {

// Each of these bodies must give an error, not a partly filled configuration. They cover a missing
// member, null, an empty object, a root that is a string, empty text, text that is not JSON, and a
// duplicate.
TEST(ConfigReply, MissingNullOrBadConfig_Error) {
  // A good configuration, then the same member again as null: a member named twice is refused.
  const std::string twice = std::string(R"({"config":{"address":"a","server_public_key":"k",)") +
                            R"("endpoints":[],"allowed_ips":[]},"config":null})";
  for (const char* body :
       {R"({})", R"({"config":null})", R"({"config":{}})", R"("x")", "", "not json", twice.c_str()}) {
    EXPECT_FALSE(parse_config_reply(body).has_value()) << body;
  }
  // The unknown member "other" is skipped, and the configuration survives a trip through
  // write_device_config and back unchanged.
  auto ok =
      parse_config_reply(R"({"other":1,"config":)" + write_device_config(test::full_device_config()) + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->config, test::full_device_config());
}

// Absent members keep their defaults and unknown ones are ignored even when null, but a wrong type
// or a root that is not an object fails the whole reply.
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

// The comparison is on the exact text, so member order counts. Only the path comes from the
// argument.
TEST(HeartbeatBody, MembersInOrder) {
  EXPECT_EQ(heartbeat_body("tunel"), R"({"endpoint":"","path":"tunel","version":"1.2.5"})");
}

// 300 does not fit in an octet, so the address fails to parse before any connection.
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

}  // namespace
}  // namespace tavo
