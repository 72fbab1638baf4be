// Base64: the RFC's vectors both ways, and the strict reading.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace tavo {
namespace {

// Checks base64_encode and base64_decode against the same table of pairs, then checks that
// decoding refuses input that strays from the canonical padded form. The last pair gives its
// length explicitly, since its zero byte would otherwise end the string early.
TEST(Base64Test, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, encoded] : cases) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    EXPECT_EQ(base64_encode(bytes), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64Test, DecodingIsStrict) {
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("aGVsbG8h"), "hello!");
  EXPECT_EQ(base64_decode("aGVsbA=="), "hell");
  // Besides wrong padding, whitespace and the URL alphabet's '-', this covers unused bits that are
  // not zero: '8' is 60 (111100) and ends "hello" properly, while '9' is 61 (111101) and leaves a
  // stray bit.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG=8", "aGVsbA=a",
                          "a===", "aGVsbG9=", "aGVsbB==", "aGVs\nbG8=", "aGVs-G8="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace tavo
