// SHA-1 thumbprints for the helper's certificate checks.
#pragma once

#include <string>
#include <string_view>

namespace tavo::helper {

// SHA-1 of the bytes as 40 upper-case hexadecimal digits.
[[nodiscard]] std::string sha1_hex_upper(std::string_view bytes);

}  // namespace tavo::helper
