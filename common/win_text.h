// Windows-only: UTF-8 <-> UTF-16 conversion and system error texts.
#pragma once

#include <string>

namespace tavo {

[[nodiscard]] std::wstring widen(const std::string& utf8);
[[nodiscard]] std::string narrow(const std::wstring& utf16);
// The system's message for GetLastError(), or for the given code.
[[nodiscard]] std::string last_error_text();
[[nodiscard]] std::string error_text(unsigned long code);

}  // namespace tavo
