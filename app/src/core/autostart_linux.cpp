// Autostart on Linux: an XDG autostart desktop entry.
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/src/core/autostart.h"
#include "common/paths.h"

namespace tavo {
namespace fs = std::filesystem;
namespace {

// Exec= quoting of the desktop entry format: quote the path, escape ", `, $ and \ inside the
// quotes, double % (a field code otherwise, even inside quotes), then escape \ again for the string
// value itself.
std::string exec_quote(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '%') {
      quoted += '%';
    } else if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(fs::path entry, fs::path executable)
      : entry_(std::move(entry)), executable_(std::move(executable)) {}

  std::expected<void, std::string> enable() override {
    // A desktop entry value is one line: a path with a line break cannot be written as one.
    if (executable_.string().find_first_of("\r\n") != std::string::npos)
      return std::unexpected("caminho do programa com quebra de linha: " + executable_.string());
    std::error_code ec;
    fs::create_directories(entry_.parent_path(), ec);
    if (ec)
      return std::unexpected("não foi possível criar " + entry_.parent_path().string() + ": " + ec.message());
    const fs::path tmp = entry_.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Varnel Tavo\n"
          << "Exec=" << exec_quote(executable_.string()) << ' ' << AUTOSTART_ARGUMENT << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
      if (!out.flush()) return std::unexpected("não foi possível gravar " + entry_.string());
    }
    fs::rename(tmp, entry_, ec);
    if (ec) return std::unexpected("não foi possível gravar " + entry_.string() + ": " + ec.message());
    return {};
  }

  std::expected<void, std::string> disable() override {
    std::error_code ec;
    fs::remove(entry_, ec);
    if (ec) return std::unexpected("não foi possível remover " + entry_.string() + ": " + ec.message());
    return {};
  }

  std::expected<bool, std::string> is_enabled() override {
    std::ifstream in(entry_, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("\nHidden=true") == std::string::npos &&
           text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
  }

 private:
  fs::path entry_;
  fs::path executable_;
};

fs::path autostart_folder() {
  if (auto v = env_path("XDG_CONFIG_HOME"); v && v->is_absolute()) return *v / "autostart";
  if (auto home = env_path("HOME"); home && home->is_absolute()) return *home / ".config" / "autostart";
  return fs::path(".") / "autostart";
}

}  // namespace

std::unique_ptr<Autostart> make_system_autostart(const fs::path& executable) {
  return std::make_unique<XdgAutostart>(autostart_folder() / "varnel-tavo.desktop", executable);
}

}  // namespace tavo
