// The tunnel on Windows: WireGuard for Windows installs the configuration as its tunnel service
// (set to manual start), the system's sc tells whether that service runs; the folder is the system's
// and administrators' alone by the DACL it is created with.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/run_command.h"
#include "common/win_text.h"
#include "helper/src/data_folder.h"
#include "helper/src/helper_log.h"
#include "helper/src/tunnel.h"

namespace tavo::helper {
namespace fs = std::filesystem;

// Brings one WireGuard tunnel up or down and reports on it by running wireguard.exe and sc. The
// state lives outside the process, in the configuration file and the tunnel's service, so each
// call looks at it afresh. In tunnel_up the order matters: the configuration and the program are
// checked before anything changes, icacls runs before the file is written, and the old service is
// removed before the new one is installed.
const std::string_view WIREGUARD_MISSING =
    "WireGuard não encontrado (pasta wireguard do programa ou C:/Program Files/WireGuard)";

namespace {

// WireGuard builds this service name from the configuration file's base name, so the file from
// tunnel_conf_path must be named after TUNNEL_NAME or the sc calls miss the service.
const std::string WG_SERVICE_NAME = "WireGuardTunnel$" + std::string(TUNNEL_NAME);

// Time limits, chosen so that a tunnel_up whose tools all hang still answers within the 45 s the
// client waits: installing the tunnel service takes WireGuard a few seconds, removing it less; sc,
// which asks the service manager, answers at once;
// tunnel_status, which runs only sc, is asked with a deadline of 5 s.
constexpr std::chrono::seconds WIREGUARD_INSTALL_LIMIT{20};
constexpr std::chrono::seconds WIREGUARD_UNINSTALL_LIMIT{10};
constexpr std::chrono::seconds SC_LIMIT{3};

std::optional<fs::path> find_wireguard(const HelperContext& context) {
  std::error_code ec;
  if (!context.self_path.empty()) {
    const auto beside = context.exe_dir() / "wireguard" / "wireguard.exe";
    if (fs::exists(beside, ec)) return beside;
  }
  // WireGuard's own installer puts it in the system's Program Files, wherever that lies; never a
  // wireguard.exe found by a search.
  PWSTR folder = nullptr;
  std::optional<fs::path> found;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder))) {
    const fs::path installed = fs::path(folder) / L"WireGuard" / L"wireguard.exe";
    if (fs::exists(installed, ec)) found = installed;
  }
  CoTaskMemFree(folder);
  return found;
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

  // The system's and administrators' alone (its own protected DACL from its creation on), with no
  // link on the way: the file holds a private key, and WireGuard reads it back by its path.
  const auto dir = Folder::open_private(context.data_dir, TUNNEL_FOLDER, 0700);
  if (!dir) {
    helper_log("pasta do túnel recusada: " + dir.error());
    return Response::failure("Não foi possível criar a pasta do túnel");
  }

  (void)run_command(wg, {"/uninstalltunnelservice", std::string(TUNNEL_NAME)},
                    context.tool_limit(WIREGUARD_UNINSTALL_LIMIT));
  for (int i = 0; i < 20 && service_listed(sc({"query", WG_SERVICE_NAME}, context)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string name = narrow(tunnel_conf_path(context).filename().wstring());
  if (!dir->write_file(name, config, 0600))
    return Response::failure("Não foi possível gravar a configuração do túnel");
  const auto conf = dir->path() / widen(name);

  const auto up = run_command(wg, {"/installtunnelservice", narrow(conf.wstring())},
                              context.tool_limit(WIREGUARD_INSTALL_LIMIT));
  if (up.success) {
    (void)sc({"config", WG_SERVICE_NAME, "start=", "demand"}, context);
    helper_log("túnel ativado");
    return Response::success("Túnel ativado");
  }
  helper_log("falha ao subir o túnel: " + up.output);
  (void)dir->remove(name);
  return Response::failure("Falha ao subir o túnel: " + up.output);
}

Response tunnel_down(const HelperContext& context) {
  bool removed = false;
  if (const auto wireguard = find_wireguard(context))
    removed = run_command(narrow(wireguard->wstring()), {"/uninstalltunnelservice", std::string(TUNNEL_NAME)},
                          context.tool_limit(WIREGUARD_UNINSTALL_LIMIT))
                  .success;
  if (const auto dir = Folder::open_private(context.data_dir, TUNNEL_FOLDER, 0700))
    (void)dir->remove(narrow(tunnel_conf_path(context).filename().wstring()));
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
