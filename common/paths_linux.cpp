// Folder lookup on Linux: the Windows variables when set, else the FHS and XDG places.
#include <cstdlib>

#include "common/paths.h"
#include "common/text.h"

namespace tavo {
namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> env_path(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return fs::path(*v);
}

namespace {
// XDG base directories count only when absolute.
std::optional<fs::path> xdg_dir(const char* var, const char* home_relative) {
  if (auto v = env_path(var); v && v->is_absolute()) return v;
  if (auto home = env_path("HOME"); home && home->is_absolute()) return *home / home_relative;
  return std::nullopt;
}
}  // namespace

fs::path data_dir() {
  if (auto v = env_path("ProgramData")) return *v / "Varnel" / "Tavo";
  return fs::path("/var/lib/varnel-tavo");
}

fs::path settings_dir() {
  if (auto v = env_path("APPDATA")) return *v / "Varnel" / "Tavo";
  if (auto v = xdg_dir("XDG_CONFIG_HOME", ".config")) return *v / "varnel-tavo";
  return fs::path(".") / "Varnel" / "Tavo";
}

fs::path log_dir() {
  if (auto v = env_path("LOCALAPPDATA")) return *v / "Varnel" / "Tavo" / "logs";
  if (auto v = xdg_dir("XDG_STATE_HOME", ".local/state")) return *v / "varnel-tavo" / "logs";
  return fs::path(".") / "Varnel" / "Tavo" / "logs";
}

}  // namespace tavo
