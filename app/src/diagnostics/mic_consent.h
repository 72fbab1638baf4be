// Whether apps may use the microphone, as the OS's privacy settings say (the diagnostics line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo {

enum class MicConsent { Unknown, Allowed, Blocked };

// Windows: the string value "Value" of the key ...\CapabilityAccessManager\ConsentStore\microphone
// below HKCU\Software\Microsoft\Windows\CurrentVersion. Linux has no such store: always Unknown.
[[nodiscard]] MicConsent microphone_consent();
// The stored value itself; none when it is missing, not a string, or the system keeps none.
[[nodiscard]] std::optional<std::string> microphone_consent_value();

// The rule on the stored value: none (key or value missing, not a string) is Unknown; "Allow" in
// any case of its ASCII letters is Allowed; any other text, the empty one included, is Blocked.
[[nodiscard]] MicConsent classify_mic_consent(std::optional<std::string_view> value);

}  // namespace tavo
