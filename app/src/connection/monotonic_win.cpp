// Windows: the performance counter behind steady_clock already counts through sleep and hibernation.
#include "app/src/connection/monotonic.h"

namespace tavo {

std::chrono::steady_clock::time_point monotonic_now() noexcept { return std::chrono::steady_clock::now(); }

}  // namespace tavo
