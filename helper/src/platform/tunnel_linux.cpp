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

// Time limits, chosen so that a tunnel_up whose tools all hang still answers within the 45 s the
// client waits: wg-quick up takes a few seconds (wireguard-go's start included), down only deletes
// the link and its routes, and ip answers from the kernel at once; tunnel_status, which runs only
// ip, is asked with a deadline of 5 s.
constexpr std::chrono::seconds WG_QUICK_UP_LIMIT{20};
constexpr std::chrono::seconds WG_QUICK_DOWN_LIMIT{10};
constexpr std::chrono::seconds IP_LIMIT{3};

// Without the kernel module, wg-quick falls back to the userspace implementation named here.
CommandOutcome run_wg_quick(std::string_view action, const fs::path& conf, const HelperContext& context) {
  const auto limit = context.tool_limit(action == "up" ? WG_QUICK_UP_LIMIT : WG_QUICK_DOWN_LIMIT);
  std::error_code ec;
  if (fs::exists("/sys/module/wireguard", ec))
    return run_command("wg-quick", {std::string(action), conf.string()}, limit);
  auto r = run_command(
      "env",
      {"WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
       "wg-quick", std::string(action), conf.string()},
      limit);
  // Named after the tool that hung, not after env, which only set its variables.
  if (r.timed_out) r.output.replace(0, std::string_view("env").size(), "wg-quick");
  return r;
}

CommandOutcome show_interface(const HelperContext& context) {
  return run_command("ip", {"-o", "link", "show", "dev", std::string(TUNNEL_NAME)},
                     context.tool_limit(IP_LIMIT));
}

// The interface's flags ("<POINTOPOINT,NOARP,UP,LOWER_UP>"), empty when it does not exist.
std::string interface_flags(const HelperContext& context) {
  const auto r = show_interface(context);
  if (!r.success) return {};
  const auto open = r.output.find('<');
  const auto close = r.output.find('>', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return r.output.substr(open, close - open + 1);
}

bool interface_exists(const HelperContext& context) { return show_interface(context).success; }

// Takes the interface down. wg-quick needs the file the tunnel came from; without it the link
// is deleted directly, which is all wg-quick does for the host routes the tunnel may carry.
bool remove_tunnel(const HelperContext& context) {
  std::error_code ec;
  const auto conf = tunnel_conf_path(context);
  if (fs::exists(conf, ec)) return run_wg_quick("down", conf, context).success;
  return run_command("ip", {"link", "delete", "dev", std::string(TUNNEL_NAME)}, context.tool_limit(IP_LIMIT))
      .success;
}

}  // namespace

Response platform_tunnel_up(std::string_view config, const HelperContext& context) {
  if (!find_program("wg-quick")) return Response::failure(std::string(WIREGUARD_MISSING));

  // Root's alone, with no link on the way: the file holds a private key, and wg-quick reads it back
  // by its path.
  const auto dir = Folder::open_private(context.data_dir, TUNNEL_FOLDER, 0700);
  if (!dir) {
    helper_log("pasta do túnel recusada: " + dir.error());
    return Response::failure("Não foi possível criar a pasta do túnel");
  }

  (void)remove_tunnel(context);
  // The old interface may take a moment to go (a userspace daemon ends on its own).
  for (int i = 0; i < 20 && interface_exists(context); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto name = tunnel_conf_path(context).filename().string();
  if (!dir->write_file(name, config, 0600))
    return Response::failure("Não foi possível gravar a configuração do túnel");
  const auto conf = dir->path() / name;

  const auto up = run_wg_quick("up", conf, context);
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
  if (const auto dir = Folder::open_private(context.data_dir, TUNNEL_FOLDER, 0700))
    (void)dir->remove(tunnel_conf_path(context).filename().string());
  helper_log(std::string("túnel derrubado (serviço removido: ") + (removed ? "true" : "false") + ")");
  return Response::success("Túnel desligado");
}

Response tunnel_status(const HelperContext& context) {
  // Running means the interface exists and is administratively up.
  const auto flags = interface_flags(context);
  const bool running = flags.find(",UP,") != std::string::npos || flags.find("<UP,") != std::string::npos ||
                       flags.find(",UP>") != std::string::npos || flags == "<UP>";
  Response r = Response::success("");
  r.data = json::Value::object();
  (*r.data)["running"] = running;
  return r;
}

}  // namespace tavo::helper
