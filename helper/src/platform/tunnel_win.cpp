// The tunnel on Windows: WireGuard for Windows installs the configuration as its tunnel service
// (set to manual start), sc tells whether that service runs, icacls keeps the folder to the system
// and administrators.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "common/run_command.h"
#include "common/win_text.h"
#include "helper/src/helper_log.h"
#include "helper/src/tunnel.h"

namespace tavo::helper {
namespace fs = std::filesystem;

const std::string_view WIREGUARD_MISSING =
    "WireGuard não encontrado (pasta wireguard do programa ou C:/Program Files/WireGuard)";

namespace {

const std::string WG_SERVICE_NAME = "WireGuardTunnel$" + std::string(TUNNEL_NAME);

// Time limits, chosen so that a tunnel_up whose tools all hang still answers within the 45 s the
// client waits: installing the tunnel service takes WireGuard a few seconds, removing it less;
// icacls on a folder of one file and sc, which asks the service manager, answer at once;
// tunnel_status, which runs only sc, is asked with a deadline of 5 s.
constexpr std::chrono::seconds WIREGUARD_INSTALL_LIMIT{20};
constexpr std::chrono::seconds WIREGUARD_UNINSTALL_LIMIT{10};
constexpr std::chrono::seconds ICACLS_LIMIT{5};
constexpr std::chrono::seconds SC_LIMIT{3};

std::optional<fs::path> find_wireguard(const HelperContext& context) {
  std::error_code ec;
  if (!context.self_path.empty()) {
    const auto beside = context.exe_dir() / "wireguard" / "wireguard.exe";
    if (fs::exists(beside, ec)) return beside;
  }
  const fs::path installed = L"C:\\Program Files\\WireGuard\\wireguard.exe";
  if (fs::exists(installed, ec)) return installed;
  return std::nullopt;
}

CommandOutcome sc(const std::vector<std::string>& args, const HelperContext& context) {
  return run_command("sc", args, context.tool_limit(SC_LIMIT));
}

// A query that hung tells nothing: the wait for the old service ends there.
bool service_listed(const CommandOutcome& query) {
  if (query.timed_out) return false;
  const auto& o = query.output;
  return o.find("RUNNING") != std::string::npos || o.find("STOP_PENDING") != std::string::npos ||
         o.find("STOPPED") != std::string::npos;
}

}  // namespace

Response platform_tunnel_up(std::string_view config, const HelperContext& context) {
  const auto wireguard = find_wireguard(context);
  if (!wireguard) return Response::failure(std::string(WIREGUARD_MISSING));
  const std::string wg = narrow(wireguard->wstring());

  const auto dir = tunnel_dir(context);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return Response::failure("Não foi possível criar a pasta do túnel");
  (void)run_command("icacls",
                    {narrow(dir.wstring()), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
                     "*S-1-5-32-544:(OI)(CI)F"},
                    context.tool_limit(ICACLS_LIMIT));

  (void)run_command(wg, {"/uninstalltunnelservice", std::string(TUNNEL_NAME)},
                    context.tool_limit(WIREGUARD_UNINSTALL_LIMIT));
  for (int i = 0; i < 20 && service_listed(sc({"query", WG_SERVICE_NAME}, context)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto conf = tunnel_conf_path(context);
  {
    std::ofstream out(conf, std::ios::binary | std::ios::trunc);
    out.write(config.data(), static_cast<std::streamsize>(config.size()));
    out.close();
    if (!out) return Response::failure("Não foi possível gravar a configuração do túnel");
  }

  const auto up = run_command(wg, {"/installtunnelservice", narrow(conf.wstring())},
                              context.tool_limit(WIREGUARD_INSTALL_LIMIT));
  if (up.success) {
    (void)sc({"config", WG_SERVICE_NAME, "start=", "demand"}, context);
    helper_log("túnel ativado");
    return Response::success("Túnel ativado");
  }
  helper_log("falha ao subir o túnel: " + up.output);
  fs::remove(conf, ec);
  return Response::failure("Falha ao subir o túnel: " + up.output);
}

Response tunnel_down(const HelperContext& context) {
  bool removed = false;
  if (const auto wireguard = find_wireguard(context))
    removed = run_command(narrow(wireguard->wstring()), {"/uninstalltunnelservice", std::string(TUNNEL_NAME)},
                          context.tool_limit(WIREGUARD_UNINSTALL_LIMIT))
                  .success;
  std::error_code ec;
  fs::remove(tunnel_conf_path(context), ec);
  helper_log(std::string("túnel derrubado (serviço removido: ") + (removed ? "true" : "false") + ")");
  return Response::success("Túnel desligado");
}

Response tunnel_status(const HelperContext& context) {
  const auto query = sc({"query", WG_SERVICE_NAME}, context);
  Response r = Response::success("");
  r.data = json::Value::object();
  (*r.data)["running"] = !query.timed_out && query.output.find("RUNNING") != std::string::npos;
  return r;
}

}  // namespace tavo::helper
