// The two building blocks the helper needs: strict base64 and SHA-1 thumbprints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo::helper {

// Standard base64 (RFC 4648 alphabet, padding required, no white space); none on any fault.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// SHA-1 of the bytes as 40 upper-case hexadecimal digits.
[[nodiscard]] std::string sha1_hex_upper(std::string_view bytes);

}  // namespace tavo::helper
