// The per-user autostart entry that launches the client with "--minimized" at log-on.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tavo {

inline constexpr const char* AUTOSTART_ARGUMENT = "--minimized";

class Autostart {
 public:
  virtual ~Autostart() = default;
  [[nodiscard]] virtual std::expected<void, std::string> enable() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> disable() = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() = 0;
};

// Windows: the HKCU Run value "Varnel Tavo". Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/varnel-tavo.desktop (else ~/.config/autostart).
[[nodiscard]] std::unique_ptr<Autostart> make_system_autostart(const std::filesystem::path& executable);

}  // namespace tavo
