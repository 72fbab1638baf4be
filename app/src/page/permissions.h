// Which window, showing which page, may call which page command or listen to events.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view TOAST_CALL_LABEL = "toast-call";
inline constexpr std::string_view TOAST_MSG_LABEL = "toast-msg";
inline constexpr std::string_view TRAY_ID = "tray";

// Where the client's own packaged pages are served from.
inline constexpr std::string_view LOCAL_PAGE_BASE = "qrc:/ui/";

enum class PageKind {
  Local,    // a page packaged with the client
  Company,  // one of the four build-time addresses of the telephony system
  Foreign,  // anything else, including hosts named only in policy.json
};

// Classifies the address of the calling document. The company patterns are fixed at build time
// ("https://" + server host, server address or intranet host + "/*", and the cloud address + "/*").
[[nodiscard]] PageKind classify_page(std::string_view url);

// Whether a security origin (scheme, host, port; no path) belongs to one of the company's four
// addresses: the browser asks for the microphone and the camera by origin, and the cloud copy's
// pattern has a path that an origin never carries.
[[nodiscard]] bool is_company_origin(std::string_view origin);

// "allow-" + the command with "_" turned into "-".
[[nodiscard]] std::string allow_permission(std::string_view command);
// Listening to events belongs to the shell's default core set.
inline constexpr std::string_view CORE_DEFAULT_PERMISSION = "core:default";

struct Grant {
  std::span<const std::string_view> windows;
  bool local_only;
  std::span<const std::string_view> permissions;
};

// The client's grant table.
[[nodiscard]] std::span<const Grant> grant_table();

[[nodiscard]] bool has_permission(std::string_view window_label, PageKind page, std::string_view permission);
[[nodiscard]] bool may_call(std::string_view window_label, PageKind page, std::string_view command);
[[nodiscard]] bool may_listen(std::string_view window_label, PageKind page);

}  // namespace tavo
