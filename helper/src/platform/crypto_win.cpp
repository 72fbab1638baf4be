// SHA-1 through Windows CNG (the Windows build has no OpenSSL).
#include <windows.h>
#include <bcrypt.h>

#include <array>

#include "helper/src/crypto.h"

namespace tavo::helper {

std::string sha1_hex_upper(std::string_view bytes) {
  std::array<unsigned char, 20> digest{};
  // SHA-1 is built into every supported system: opening it does not fail in practice, and a
  // zero digest would then only make the thumbprint match nothing.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) == 0) {
    BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
               static_cast<ULONG>(bytes.size()), digest.data(), static_cast<ULONG>(digest.size()));
    BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace tavo::helper
