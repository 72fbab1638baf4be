// The tunnel on Linux: wg-quick brings up the interface TUNNEL_NAME from the root-only file in the
// tunnel folder (userspace wireguard-go where the kernel has no WireGuard module); `ip` tells
// whether it exists and runs. Every tool is found on PATH and run through run_command.
#include <chrono>
#include <thread>
#include <vector>

#include "common/run_command.h"
#include "helper/src/data_folder.h"
#include "helper/src/helper_log.h"
#include "helper/src/tunnel.h"

namespace tavo::helper {
namespace fs = std::filesystem;

const std::string_view WIREGUARD_MISSING = "WireGuard não encontrado (wg-quick no PATH do serviço)";

namespace {

// Without the kernel module, wg-quick falls back to the userspace implementation named here.
CommandOutcome run_wg_quick(std::string_view action, const fs::path& conf) {
  std::error_code ec;
  if (fs::exists("/sys/module/wireguard", ec))
    return run_command("wg-quick", {std::string(action), conf.string()});
  return run_command("env", {"WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go",
                             "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wg-quick",
                             std::string(action), conf.string()});
}

// The interface's flags ("<POINTOPOINT,NOARP,UP,LOWER_UP>"), empty when it does not exist.
std::string interface_flags() {
  const auto r = run_command("ip", {"-o", "link", "show", "dev", std::string(TUNNEL_NAME)});
  if (!r.success) return {};
  const auto open = r.output.find('<');
  const auto close = r.output.find('>', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return r.output.substr(open, close - open + 1);
}

bool interface_exists() {
  return run_command("ip", {"-o", "link", "show", "dev", std::string(TUNNEL_NAME)}).success;
}

// Takes the interface down. wg-quick needs the file the tunnel came from; without it the link
// is deleted directly, which is all wg-quick does for the host routes the tunnel may carry.
bool remove_tunnel(const HelperContext& context) {
  std::error_code ec;
  const auto conf = tunnel_conf_path(context);
  if (fs::exists(conf, ec)) return run_wg_quick("down", conf).success;
  return run_command("ip", {"link", "delete", "dev", std::string(TUNNEL_NAME)}).success;
}

}  // namespace

Response platform_tunnel_up(std::string_view config, const HelperContext& context) {
  if (!find_program("wg-quick")) return Response::failure(std::string(WIREGUARD_MISSING));

  // Root's alone, with no link on the way: the file holds a private key, and wg-quick reads it back
  // by its path.
  const auto dir = Folder::open_private(context.data_dir, "tunnel", 0700);
  if (!dir) {
    helper_log("pasta do túnel recusada: " + dir.error());
    return Response::failure("Não foi possível criar a pasta do túnel");
  }

  (void)remove_tunnel(context);
  // The old interface may take a moment to go (a userspace daemon ends on its own).
  for (int i = 0; i < 20 && interface_exists(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto name = tunnel_conf_path(context).filename().string();
  if (!dir->write_file(name, config, 0600))
    return Response::failure("Não foi possível gravar a configuração do túnel");
  const auto conf = dir->path() / name;

  const auto up = run_wg_quick("up", conf);
  if (up.success) {
    // No boot-time start exists to turn off: wg-quick does not install the tunnel as a service,
    // so after a reboot the tunnel stays down until the client asks again.
    helper_log("túnel ativado");
    return Response::success("Túnel ativado");
  }
  helper_log("falha ao subir o túnel: " + up.output);
  (void)dir->remove(name);
  return Response::failure("Falha ao subir o túnel: " + up.output);
}

Response tunnel_down(const HelperContext& context) {
  const bool removed = find_program("wg-quick") && remove_tunnel(context);
  if (const auto dir = Folder::open_private(context.data_dir, "tunnel", 0700))
    (void)dir->remove(tunnel_conf_path(context).filename().string());
  helper_log(std::string("túnel derrubado (serviço removido: ") + (removed ? "true" : "false") + ")");
  return Response::success("Túnel desligado");
}

Response tunnel_status(const HelperContext&) {
  // Running means the interface exists and is administratively up.
  const auto flags = interface_flags();
  const bool running = flags.find(",UP,") != std::string::npos || flags.find("<UP,") != std::string::npos ||
                       flags.find(",UP>") != std::string::npos || flags == "<UP>";
  Response r = Response::success("");
  r.data = json::Value::object();
  (*r.data)["running"] = running;
  return r;
}

}  // namespace tavo::helper
