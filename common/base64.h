// Standard base64 (RFC 4648 alphabet with "=" padding), shared by the client and the helper.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavo {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: padding required, no white space, the bits dropped by padding zero; none on any fault.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tavo
