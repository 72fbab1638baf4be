// Text helpers: UTF-8 cutting without splitting a character, trimming, lower case, splitting, numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
[[nodiscard]] std::string from_utf8_lossy(std::string_view bytes);

// The first `n` Unicode code points of valid UTF-8 text.
[[nodiscard]] std::string_view cut_code_points(std::string_view text, std::size_t n);

// The longest prefix that takes at most `n` UTF-16 code units (a character beyond U+FFFF takes two).
[[nodiscard]] std::string_view cut_utf16_units(std::string_view text, std::size_t n);

// Number of code points of valid UTF-8 text.
[[nodiscard]] std::size_t code_point_count(std::string_view text);

// Strips Unicode white space (ASCII white space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) from both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// ASCII letters to lower case; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The pieces between the separators, empty ones included: n separators give n + 1 pieces, and an
// empty text one empty piece. The pieces view `text`.
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);

// A decimal number made of ASCII digits only (no sign, white space or anything after them) that
// fits in 64 bits; none otherwise. Leading zeros are allowed.
[[nodiscard]] std::optional<std::uint64_t> parse_uint64(std::string_view text);

// A port number: parse_uint64 up to 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tavo::text
