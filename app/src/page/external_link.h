// open_external: links from pages open in the person's own browser, never inside the client; and the
// rule for every other link a page follows or window it opens.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::string_view INVALID_ADDRESS_ERROR = "endereço inválido";
inline constexpr std::string_view NOT_HTTP_ERROR = "só links http(s) podem ser abertos";
inline constexpr std::string_view BROWSER_START_ERROR = "não foi possível abrir o navegador: ";
inline constexpr std::string_view HANDLER_START_ERROR = "não foi possível abrir o programa do sistema: ";

// The normalised address to hand to the browser, or the command's error text.
[[nodiscard]] std::expected<std::string, std::string> external_link_target(std::string_view url);

// Starts the browser with the address and returns without waiting for it.
// Windows: Chrome below ProgramFiles, ProgramFiles(x86) or LocalAppData, else
// rundll32 url.dll,FileProtocolHandler. Linux: google-chrome or chromium on PATH, else xdg-open.
[[nodiscard]] std::expected<void, std::string> start_external_browser(const std::string& address);

// Hands a mailto: or tel: address to the desktop's own handler, without waiting for it.
// Windows: rundll32 url.dll,FileProtocolHandler. Linux: xdg-open.
[[nodiscard]] std::expected<void, std::string> start_system_handler(const std::string& address);

// Opens a folder in the desktop's file manager, without waiting for it. Windows: explorer.
// Linux: xdg-open.
[[nodiscard]] std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

// The page command body.
[[nodiscard]] std::expected<void, std::string> open_external(std::string_view url);

// Where a link a page follows (or a window it opens) goes.
enum class LinkTarget {
  Client,   // the company's addresses and the packaged pages: inside the client
  Browser,  // any other http(s) address: the person's browser, by open_external's rule
  Handler,  // mailto: and tel:: the desktop's own handler
  Refused,  // every other scheme, and what does not parse
};
struct LinkRoute {
  LinkTarget target = LinkTarget::Refused;
  std::string address;  // normalised; empty when refused
  std::string scheme;   // lower case; empty when the address does not parse
};
[[nodiscard]] LinkRoute route_link(std::string_view url);

// Takes a Browser, Handler or Refused route to its end and logs it, without the address's path or
// query (they may carry what the log should not). A Client route does nothing.
void follow_outside(const LinkRoute& route);

}  // namespace tavo
