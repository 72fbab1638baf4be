// The service on Linux: a systemd unit managed with systemctl. The package ships the unit in
// /lib/systemd/system; an install by hand (no package, or a helper elsewhere) writes its own into
// /etc/systemd/system, which would override the package's, so it is refused where a package's unit
// names another helper. There is no per-program firewall rule to add: that step is logged as skipped.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/run_command.h"
#include "helper/src/helper_log.h"
#include "helper/src/install.h"
#include "helper/src/platform/install_linux.h"
#include "tavo/helper_unit.h"

namespace tavo::helper {
namespace fs = std::filesystem;
namespace {

fs::path unit_dir(const HelperContext& context) {
  return context.service_dir_for_test.value_or(fs::path("/etc/systemd/system"));
}

fs::path unit_path(const HelperContext& context) {
  return unit_dir(context) / (std::string(SERVICE_NAME) + ".service");
}

// ExecStart takes a quoted word with C escapes; "%" starts a specifier and "$" a variable.
std::string exec_word(const fs::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

std::string service_unit() { return std::string(SERVICE_NAME) + ".service"; }

fs::path packaged_unit_path(const HelperContext& context) {
  return context.package_unit_dir_for_test.value_or(fs::path("/lib/systemd/system")) / service_unit();
}

enum class PackagedUnit { None, Ours, Other };

// Whether a package ships the unit, and whether it starts this very helper.
PackagedUnit packaged_unit(const HelperContext& context) {
  std::ifstream in(packaged_unit_path(context), std::ios::binary);
  if (!in) return PackagedUnit::None;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("\nExecStart=" + exec_word(context.self_path) + "\n") != std::string::npos
             ? PackagedUnit::Ours
             : PackagedUnit::Other;
}

// systemd answers within seconds (stop does not wait: --no-block; start of a simple service returns
// once it runs): the default time limit.
std::expected<void, std::string> systemctl(const HelperContext& context,
                                           std::initializer_list<std::string> args) {
  const auto r =
      run_command("systemctl", std::vector<std::string>(args), context.tool_limit(COMMAND_TIME_LIMIT));
  if (r.success) return {};
  return std::unexpected(r.output.empty() ? std::string("systemctl falhou") : r.output);
}

}  // namespace

std::string systemd_unit_text(const fs::path& exe) {
  std::string unit(embedded::HELPER_UNIT);
  static constexpr std::string_view kMark = "@EXEC_START@";
  unit.replace(unit.find(kMark), kMark.size(), exec_word(exe));
  return unit;
}

std::expected<void, std::string> service_manager_connect(const HelperContext& context, bool create_rights) {
  if (!find_program("systemctl")) return std::unexpected("systemctl não encontrado");
  if (create_rights && (::geteuid() != 0 || ::access(unit_dir(context).c_str(), W_OK) != 0))
    return std::unexpected(std::strerror(::geteuid() != 0 ? EACCES : errno));
  return {};
}

std::expected<void, std::string> service_package_check(const HelperContext& context) {
  if (packaged_unit(context) != PackagedUnit::Other) return {};
  return std::unexpected("o pacote varnel-tavo já instala o serviço (" +
                         packaged_unit_path(context).string() +
                         "); use o VarnelTavoHelper do pacote ou remova o pacote");
}

bool service_from_package(const HelperContext& context) {
  return packaged_unit(context) == PackagedUnit::Ours;
}

bool service_installed(const HelperContext& context) {
  std::error_code ec;
  const bool unit = fs::exists(unit_path(context), ec) || packaged_unit(context) == PackagedUnit::Ours;
  return unit && ::access(unit_dir(context).c_str(), W_OK) == 0;
}

void service_stop(const HelperContext& context) {
  (void)systemctl(context, {"stop", "--no-block", service_unit()});
}

// "systemctl is-active" fails once the unit is no longer active.
void service_wait_stopped(const HelperContext& context, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (systemctl(context, {"is-active", "--quiet", service_unit()}) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The package's unit stays where dpkg put it: deleting the service there is disabling it.
std::expected<void, std::string> service_delete(const HelperContext& context) {
  (void)systemctl(context, {"disable", service_unit()});
  std::error_code ec;
  if (fs::exists(unit_path(context), ec)) {
    fs::remove(unit_path(context), ec);
    if (ec) return std::unexpected(ec.message());
    (void)systemctl(context, {"daemon-reload"});
  }
  return {};
}

std::expected<void, std::string> service_create(const HelperContext& context) {
  if (packaged_unit(context) != PackagedUnit::Ours) {
    std::ofstream out(unit_path(context), std::ios::binary | std::ios::trunc);
    out << systemd_unit_text(context.self_path);
    out.close();
    if (!out) return std::unexpected(unit_path(context).string() + ": " + std::strerror(errno));
    std::error_code ec;
    fs::permissions(unit_path(context), fs::perms(0644), ec);
  }
  (void)systemctl(context, {"daemon-reload"});
  return systemctl(context, {"enable", service_unit()});
}

std::expected<void, std::string> service_start(const HelperContext& context) {
  return systemctl(context, {"start", service_unit()});
}

void firewall_allow_client(const HelperContext&) {
  // Linux firewalls filter by port, not by program, and the client only makes outbound connections.
  helper_log("regra de firewall: ignorada (sem equivalente no Linux)");
}

void firewall_remove_rule(const HelperContext&) {}

}  // namespace tavo::helper
