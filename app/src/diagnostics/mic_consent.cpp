// The reading rule of the microphone consent value, shared by every platform.
#include "app/src/diagnostics/mic_consent.h"

#include "common/text.h"

namespace tavo {

MicConsent classify_mic_consent(std::optional<std::string_view> value) {
  if (!value) return MicConsent::Unknown;
  return text::ascii_lower(*value) == "allow" ? MicConsent::Allowed : MicConsent::Blocked;
}

}  // namespace tavo
