// Linux keeps no per-user microphone consent: the diagnostics line reports it as not determinable.
#include "app/src/diagnostics/mic_consent.h"

namespace tavo {

MicConsent microphone_consent() { return MicConsent::Unknown; }
std::optional<std::string> microphone_consent_value() { return std::nullopt; }

}  // namespace tavo
