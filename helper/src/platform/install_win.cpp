// The service on Windows through the service control manager's API, and the firewall rule for the
// client through the system's netsh.
#include <windows.h>

#include <chrono>

#include "common/run_command.h"
#include "common/win_text.h"
#include "helper/src/helper_log.h"
#include "helper/src/install.h"

namespace tavo::helper {
namespace {

// Registers, starts, stops and deletes the helper's Windows service, and keeps an inbound firewall
// rule for the client program. Each operation opens its own handles, so the functions share no
// state and a handle never outlives the call that asked for it. Failures come back as the text of
// last_error_text where the return type can carry one, and are otherwise dropped or only logged.
// ScHandle skips null, so it may wrap a result that has not been checked yet.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

constexpr DWORD kServiceRights =
    SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | DELETE;

std::wstring wname(std::string_view s) { return widen(std::string(s)); }

std::expected<SC_HANDLE, std::string> open_manager(DWORD rights) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, rights);
  if (!m) return std::unexpected(last_error_text());
  return m;
}

// The caller owns the returned handle and must close it. It stays valid after the manager's handle
// closes here, and the error text is built before that close can change the last error.
std::expected<SC_HANDLE, std::string> open_service(DWORD rights) {
  auto manager = open_manager(SC_MANAGER_CONNECT);
  if (!manager) return std::unexpected(manager.error());
  ScHandle m{*manager};
  SC_HANDLE s = OpenServiceW(m.h, wname(SERVICE_NAME).c_str(), rights);
  if (!s) return std::unexpected(last_error_text());
  return s;
}

std::string client_path(const HelperContext& context) {
  return narrow((context.exe_dir() / CLIENT_EXE_NAME).wstring());
}

}  // namespace

// A probe that changes nothing: with create_rights it tells whether this process may register a
// service before any step of an install is taken.
std::expected<void, std::string> service_manager_connect(const HelperContext&, bool create_rights) {
  auto manager = open_manager(SC_MANAGER_CONNECT | (create_rights ? SC_MANAGER_CREATE_SERVICE : 0));
  if (!manager) return std::unexpected(manager.error());
  CloseServiceHandle(*manager);
  return {};
}

// Only the installer installs the service on Windows: there is no other package to defer to.
std::expected<void, std::string> service_package_check(const HelperContext&) { return {}; }
bool service_from_package(const HelperContext&) { return false; }

// Asks for the stop and delete rights too, so true also means this process may remove the service;
// any failure to open it reads as false.
bool service_installed(const HelperContext&) {
  auto service = open_service(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) return false;
  CloseServiceHandle(*service);
  return true;
}

// Only sends the stop request and returns without waiting, so the service may still be running
// afterwards.
void service_stop(const HelperContext&) {
  auto service = open_service(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return;
  ScHandle s{*service};
  SERVICE_STATUS status{};
  (void)ControlService(s.h, SERVICE_CONTROL_STOP, &status);
}

void service_wait_stopped(const HelperContext&, std::chrono::milliseconds limit) {
  auto service = open_service(SERVICE_QUERY_STATUS);
  if (!service) return;
  ScHandle s{*service};
  const auto end = std::chrono::steady_clock::now() + limit;
  SERVICE_STATUS status{};
  while (QueryServiceStatus(s.h, &status) && status.dwCurrentState != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < end)
    Sleep(100);
}

std::expected<void, std::string> service_delete(const HelperContext&) {
  auto service = open_service(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) return std::unexpected(service.error());
  ScHandle s{*service};
  // This marks the service for deletion; Windows drops it once it has stopped and the last open
  // handle to it is closed.
  if (!DeleteService(s.h)) return std::unexpected(last_error_text());
  return {};
}

std::expected<void, std::string> service_create(const HelperContext& context) {
  auto manager = open_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return std::unexpected(manager.error());
  ScHandle m{*manager};
  // Quoted: the folder may hold spaces ("C:\Program Files\..."). No account: LocalSystem.
  const std::wstring command = L"\"" + context.self_path.wstring() + L"\"";
  ScHandle s{CreateServiceW(m.h, wname(SERVICE_NAME).c_str(), wname(SERVICE_DISPLAY_NAME).c_str(),
                            kServiceRights, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                            SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
                            nullptr)};
  if (!s.h) return std::unexpected(last_error_text());
  std::wstring description = wname(SERVICE_DESCRIPTION);
  SERVICE_DESCRIPTIONW info{description.data()};
  (void)ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &info);
  return {};
}

std::expected<void, std::string> service_start(const HelperContext&) {
  auto service = open_service(SERVICE_START);
  if (!service) return std::unexpected(service.error());
  ScHandle s{*service};
  if (!StartServiceW(s.h, 0, nullptr)) return std::unexpected(last_error_text());
  return {};
}

void firewall_allow_client(const HelperContext& context) {
  const std::string rule = "name=" + std::string(FIREWALL_RULE_NAME);
  const auto limit = context.tool_limit(COMMAND_TIME_LIMIT);  // one rule: seconds at most
  (void)run_command("netsh", {"advfirewall", "firewall", "delete", "rule", rule}, limit);
  const auto added = run_command("netsh",
                                 {"advfirewall", "firewall", "add", "rule", rule, "dir=in", "action=allow",
                                  "program=" + client_path(context), "enable=yes", "profile=any"},
                                 limit);
  helper_log("regra de firewall: " + (added.success ? std::string("criada") : added.output));
}

void firewall_remove_rule(const HelperContext& context) {
  const auto removed = run_command(
      "netsh", {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(FIREWALL_RULE_NAME)},
      context.tool_limit(COMMAND_TIME_LIMIT));
  helper_log("regra de firewall: " + (removed.success ? std::string("removida") : removed.output));
}

}  // namespace tavo::helper
