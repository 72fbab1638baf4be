// Linux: CLOCK_BOOTTIME, the monotonic clock that includes time spent suspended.
#include <time.h>

#include "app/src/core/monotonic.h"

namespace tavo {

std::chrono::steady_clock::time_point monotonic_now() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::steady_clock::now();
  const auto since_boot = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_boot));
}

}  // namespace tavo
