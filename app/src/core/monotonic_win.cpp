// Windows: the tick count, which keeps counting while the machine sleeps or hibernates (the
// performance counter behind steady_clock is not documented to, and unbiased times leave it out).
#include <windows.h>

#include "app/src/core/monotonic.h"

namespace tavo {

std::chrono::steady_clock::time_point monotonic_now() noexcept {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(GetTickCount64()));
}

}  // namespace tavo
