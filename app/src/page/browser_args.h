// The Chromium switch string that every webview of the client is created with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/src/core/policy.h"

namespace tavo {

// Pins server_host to server_ip, keeps both off any proxy, keeps background pages running and
// lets the telephony page use the microphone and play audio without asking.
[[nodiscard]] std::string browser_args(const Policy& policy);

// The string as separate switches: spaces separate, double quotes group and are dropped.
[[nodiscard]] std::vector<std::string> split_browser_args(std::string_view args);

}  // namespace tavo
