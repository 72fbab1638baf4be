// The client's and helper's folders: machine data, user settings and user logs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavo {

// Machine-wide data: policy.json, the helper's logs, tunnel folder and CA file.
//   Windows: %ProgramData%\Varnel\Tavo, else C:\ProgramData\Varnel\Tavo.
//   Linux:   $ProgramData/Varnel/Tavo when set, else /var/lib/varnel-tavo.
[[nodiscard]] std::filesystem::path data_dir();

// Per-user settings (settings.json).
//   Windows: %APPDATA%\Varnel\Tavo, else .\Varnel\Tavo.
//   Linux:   $APPDATA/Varnel/Tavo when set, else $XDG_CONFIG_HOME/varnel-tavo,
//            else $HOME/.config/varnel-tavo, else ./Varnel/Tavo.
[[nodiscard]] std::filesystem::path settings_dir();

// Per-user logs (app.log, app.old.log).
//   Windows: %LOCALAPPDATA%\Varnel\Tavo\logs, else .\Varnel\Tavo\logs.
//   Linux:   $LOCALAPPDATA/Varnel/Tavo/logs when set, else $XDG_STATE_HOME/varnel-tavo/logs,
//            else $HOME/.local/state/varnel-tavo/logs, else ./Varnel/Tavo/logs.
[[nodiscard]] std::filesystem::path log_dir();

// An environment variable that is set and is valid text; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> env_path(const char* name);
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace tavo
