// Monotonic time that keeps counting while the machine is suspended, so that long gaps show.
#pragma once

#include <chrono>

namespace tavo {

// A steady time point whose epoch is this platform's; compare only with other values of it.
[[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() noexcept;

}  // namespace tavo
