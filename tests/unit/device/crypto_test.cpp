// X25519 against RFC 7748 and `wg pubkey`; SHA-256 against its vectors.
#include <gtest/gtest.h>

#include <string>

#include "app/src/device/crypto.h"
#include "app/src/device/enrollment.h"
#include "common/base64.h"
#include "tests/support/wireguard.h"

namespace tavo {
namespace {

Key32 key_from_hex(std::string_view hex) {
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key;
}

std::string hex_of(const Key32& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

TEST(X25519, Rfc7748FunctionVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    auto out = x25519(key_from_hex(c.scalar), key_from_hex(c.u));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(hex_of(*out), c.out);
  }
}

TEST(X25519, Rfc7748IteratedVector) {
  Key32 k{};
  k[0] = 9;
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519(k, u);
    ASSERT_TRUE(next.has_value());
    u = k;
    k = *next;
    if (i == 1) {
      EXPECT_EQ(hex_of(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex_of(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellmanVector) {
  const Key32 alice = key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bob = key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = x25519_public_key(alice);
  auto bob_public = x25519_public_key(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex_of(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared_a = x25519(alice, *bob_public);
  auto shared_b = x25519(bob, *alice_public);
  ASSERT_TRUE(shared_a && shared_b);
  EXPECT_EQ(hex_of(*shared_a), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*shared_a, *shared_b);
}

TEST(GenerateKeypair, PublicKeyMatchesWgPubkeyAndPrivateKeyIsUnclamped) {
  bool saw_unclamped = false;
  for (int i = 0; i < 8; ++i) {
    auto pair = generate_keypair();
    ASSERT_TRUE(pair.has_value()) << pair.error();
    const std::string private_text = base64_encode(pair->private_key);
    const std::string public_text = base64_encode(pair->public_key);
    ASSERT_EQ(private_text.size(), 44u);
    ASSERT_EQ(public_text.size(), 44u);
    EXPECT_EQ(private_text.back(), '=');
    EXPECT_EQ(test::wg_pubkey(private_text), public_text);
    // The stored key is the raw random bytes: clamping happens inside X25519 only.
    const auto& k = pair->private_key;
    if ((k[0] & 7) != 0 || (k[31] & 0x80) != 0 || (k[31] & 0x40) == 0) saw_unclamped = true;
  }
  // Eight random keys all looking clamped happens with probability 2^-40.
  EXPECT_TRUE(saw_unclamped);
}

TEST(GenerateKeypair, TwoCallsGiveDifferentKeys) {
  auto a = generate_keypair();
  auto b = generate_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_NE(a->public_key, b->public_key);
}

TEST(Sha256, Fips180Vectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tavo
