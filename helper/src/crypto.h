// SHA-1 thumbprints for the helper's certificate checks.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavo::helper {

// SHA-1 of the bytes as 40 upper-case hexadecimal digits.
[[nodiscard]] std::string sha1_hex_upper(std::string_view bytes);

// Upper-case hexadecimal digits of the bytes, the form both platforms' digests are shown in.
[[nodiscard]] inline std::string hex_upper(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace tavo::helper
