// Helper request and reply lines: encoding and both readers.
#include "common/helper_protocol.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

// Pins the exact text of the helper's request and reply lines, then feeds both readers good and
// bad input. Requests go through encode_request and decode_request, replies through
// encode_response and decode_response. The request reader is driven by a table of named cases, and
// a closing round trip ties the request encoder to its reader.
TEST(HelperProtocolTest, RequestsEncodeAsOneCompactLine) {
  EXPECT_EQ(encode_request(Request::ping()), "{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(encode_request(Request::tunnel_status()), "{\"cmd\":\"tunnel_status\"}\n");
  // Line breaks inside the config must come out escaped, so that the one raw newline is the end of
  // the message.
  EXPECT_EQ(encode_request(Request::tunnel_up("[Interface]\nAddress = 10.77.0.5/32\n")),
            "{\"cmd\":\"tunnel_up\",\"config\":\"[Interface]\\nAddress = 10.77.0.5/32\\n\"}\n");
}

TEST(HelperProtocolTest, ResponsesEncodeWithDataAlwaysPresent) {
  EXPECT_EQ(encode_response(Response::success("Túnel ativado")),
            "{\"ok\":true,\"message\":\"Túnel ativado\",\"data\":null}\n");
  // Built by hand to carry an object in data; the line below adds a member to it before encoding.
  Response status{true, "", json::Value::object()};
  status.data->operator[]("running") = false;
  EXPECT_EQ(encode_response(status), "{\"ok\":true,\"message\":\"\",\"data\":{\"running\":false}}\n");
}

struct DecodeCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string line;
  std::optional<Request> expected;  // none: "pedido inválido"
};

class DecodeRequestTest : public ::testing::TestWithParam<DecodeCase> {};

// A refusal only has to be an error here; its text is not compared.
TEST_P(DecodeRequestTest, Reads) {
  const auto& c = GetParam();
  auto r = decode_request(c.line);
  if (c.expected) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *c.expected);
  } else {
    EXPECT_FALSE(r);
  }
}

// Whitespace around the object is accepted, but other trailing bytes are not. nul_after passes a
// length of 15 to keep the zero byte behind the 14 characters of the object. The type of config
// matters only for tunnel_up: ping with a number there still reads, while tunnel_up with null is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRequestTest,
    ::testing::Values(
        DecodeCase{"ping", "{\"cmd\":\"ping\"}\n", Request::ping()},
        DecodeCase{"each_command", "{\"cmd\":\"ca_installed\"}", Request::ca_installed()},
        DecodeCase{"install_ca", " {\"cmd\":\"install_ca\"} \r\n", Request::install_ca()},
        DecodeCase{"tunnel_down", "{\"cmd\":\"tunnel_down\"}", Request::tunnel_down()},
        DecodeCase{"config_before_cmd", "{\"config\":\"x\",\"cmd\":\"tunnel_up\"}", Request::tunnel_up("x")},
        DecodeCase{"extra_member_ignored", "{\"cmd\":\"tunnel_status\",\"config\":\"x\",\"v\":2}",
                   Request::tunnel_status()},
        DecodeCase{"extra_config_of_other_type", "{\"cmd\":\"ping\",\"config\":5}", Request::ping()},
        DecodeCase{"only_spaces", "     \n", std::nullopt},
        DecodeCase{"escaped_name", "{\"cmd\":\"pin\\u0067\"}", Request::ping()},
        DecodeCase{"spaced", "{ \"cmd\" : \"ping\" }", Request::ping()},
        DecodeCase{"capitalised", "{\"cmd\":\"Ping\"}", std::nullopt},
        DecodeCase{"trailing_bytes", "{\"cmd\":\"ping\"}}", std::nullopt},
        DecodeCase{"nul_after", std::string("{\"cmd\":\"ping\"}\0", 15), std::nullopt},
        DecodeCase{"name_with_quote", "{\"cmd\":\"ping\"}\"}", std::nullopt},
        DecodeCase{"unknown", "{\"cmd\":\"reboot\"}", std::nullopt},
        DecodeCase{"cmd_missing", "{\"config\":\"x\"}", std::nullopt},
        DecodeCase{"cmd_not_string", "{\"cmd\":1}", std::nullopt},
        DecodeCase{"not_object", "[\"ping\"]", std::nullopt},
        DecodeCase{"malformed", "{\"cmd\":\"ping\"", std::nullopt},
        DecodeCase{"duplicate_cmd", "{\"cmd\":\"ping\",\"cmd\":\"ping\"}", std::nullopt},
        DecodeCase{"tunnel_up_without_config", "{\"cmd\":\"tunnel_up\"}", std::nullopt},
        DecodeCase{"tunnel_up_config_not_string", "{\"cmd\":\"tunnel_up\",\"config\":null}", std::nullopt}),
    [](const auto& p) { return p.param.name; });

// A reply without data must equal Response::success and one with null data Response::failure, so
// the reader treats absent and null alike.
TEST(HelperProtocolTest, ClientReaderAcceptsMissingDataAndExtraMembers) {
  auto a = decode_response("{\"ok\":true,\"message\":\"pong\"}");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Response::success("pong"));
  auto b = decode_response("{\"extra\":1,\"ok\":false,\"message\":\"x\",\"data\":null}\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Response::failure("x"));
  auto c = decode_response("{\"ok\":true,\"message\":\"\",\"data\":{\"installed\":true}}");
  // Checks the reply and its data before the next line dereferences both.
  ASSERT_TRUE(c && c->data);
  EXPECT_EQ((*c->data)["installed"], true);
}

TEST(HelperProtocolTest, ClientReaderRefusesIncompleteReplies) {
  // Both ok and message are required, ok must be a boolean, and a repeated member is refused even
  // when both values agree.
  for (const char* line : {"", "{\"ok\":true}", "{\"message\":\"m\"}", "{\"ok\":1,\"message\":\"m\"}",
                           "{\"ok\":true,\"ok\":true,\"message\":\"m\"}"}) {
    EXPECT_FALSE(decode_response(line)) << line;
  }
}

TEST(HelperProtocolTest, RoundTripOfEveryRequest) {
  // The tunnel_up config holds a newline and a quote, the characters that would break the line or
  // the JSON string if left unescaped.
  for (auto r : {Request::ping(), Request::install_ca(), Request::ca_installed(),
                 Request::tunnel_up("a\nb\"c"), Request::tunnel_down(), Request::tunnel_status()}) {
    auto line = encode_request(r);
    // The first newline must also be the last character: the ping line has 15 characters, so it is
    // found at index 14.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = decode_request(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
}

}  // namespace
}  // namespace tavo
