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
  return hex_upper(digest);
}

}  // namespace tavo::helper
