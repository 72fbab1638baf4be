// open_external: links from pages open in the person's own browser, never inside the client.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::string_view INVALID_ADDRESS_ERROR = "endereço inválido";
inline constexpr std::string_view NOT_HTTP_ERROR = "só links http(s) podem ser abertos";
inline constexpr std::string_view BROWSER_START_ERROR = "não foi possível abrir o navegador: ";

// The normalised address to hand to the browser, or the command's error text.
[[nodiscard]] std::expected<std::string, std::string> external_link_target(std::string_view url);

// Starts the browser with the address and returns without waiting for it.
// Windows: Chrome below ProgramFiles, ProgramFiles(x86) or LocalAppData, else
// rundll32 url.dll,FileProtocolHandler. Linux: google-chrome or chromium on PATH, else xdg-open.
[[nodiscard]] std::expected<void, std::string> start_external_browser(const std::string& address);

// The page command body.
[[nodiscard]] std::expected<void, std::string> open_external(std::string_view url);

}  // namespace tavo
