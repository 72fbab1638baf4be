// SHA-1 via OpenSSL (Linux).
#include "helper/src/crypto.h"

#include <openssl/sha.h>

#include <array>

namespace tavo::helper {

// Hashes the whole input in one call; the digest's 20 bytes become 40 digits, and empty input
// still gives a digest.
std::string sha1_hex_upper(std::string_view bytes) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_upper(digest);
}

}  // namespace tavo::helper
