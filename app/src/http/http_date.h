// HTTP-dates (the Date header) and the clock skew they show against this machine's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo {

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime), range and weekday checked.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value);

// Server time minus `now`, rounded toward zero; none without a usable Date value.
[[nodiscard]] std::optional<std::int64_t> clock_skew(std::optional<std::string_view> date_header,
                                                     std::chrono::system_clock::time_point now);

}  // namespace tavo
