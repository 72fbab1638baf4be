// "install" and "uninstall": the helper as a service of the OS, with its firewall rule and the CA.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "helper/src/context.h"

namespace tavo::helper {

struct RoleOutcome {
  int exit_code = 0;    // 0: message on standard output; 1: on standard error
  std::string message;  // printed with a line feed
};

// `settle` is the pause after stopping and after deleting an older service.
[[nodiscard]] RoleOutcome run_install(const HelperContext& context,
                                      std::chrono::milliseconds settle = std::chrono::seconds(1));
// `purge`: the data folder goes too, last, with the log that told what was removed.
[[nodiscard]] RoleOutcome run_uninstall(const HelperContext& context, bool remove_ca, bool purge = false);

// The service manager and firewall (one backend per OS).
//   connect: reach the service manager, with the right to create services when asked.
//   installed: the service exists and may be stopped and deleted by this process.
[[nodiscard]] std::expected<void, std::string> service_manager_connect(const HelperContext& context,
                                                                       bool create_rights);
[[nodiscard]] bool service_installed(const HelperContext& context);
void service_stop(const HelperContext& context);  // errors ignored, no wait
// Until the service has stopped, at most `limit` (uninstall --purge: a service still stopping would
// write its last log line into the folder being removed, and so make it again).
void service_wait_stopped(const HelperContext& context, std::chrono::milliseconds limit);
[[nodiscard]] std::expected<void, std::string> service_delete(const HelperContext& context);
// Own process, automatic start, the helper's own path with no arguments, with its description.
[[nodiscard]] std::expected<void, std::string> service_create(const HelperContext& context);
[[nodiscard]] std::expected<void, std::string> service_start(const HelperContext& context);
// The service a package installed belongs to the package (Linux: the unit the .deb ships):
//   package_check: refuses an install that would shadow a package's service with another helper;
//   from_package: the service is the package's own, so uninstalling only disables it.
[[nodiscard]] std::expected<void, std::string> service_package_check(const HelperContext& context);
[[nodiscard]] bool service_from_package(const HelperContext& context);
// Inbound access for the client; logs "regra de firewall: " + the result. Never fails the install.
void firewall_allow_client(const HelperContext& context);
// Logs "regra de firewall: " + the result where there is a rule to remove.
void firewall_remove_rule(const HelperContext& context);

}  // namespace tavo::helper
