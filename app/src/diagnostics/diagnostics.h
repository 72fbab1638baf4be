// The diagnostics report of the status page and its one repair, installing the company's CA.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/src/connection/supervisor_deps.h"
#include "app/src/page/page_commands.h"
#include "common/json.h"

namespace tavo {

inline constexpr std::chrono::seconds SERVER_PROBE_TIMEOUT{4};
inline constexpr std::int64_t CLOCK_SKEW_LIMIT = 300;  // seconds
inline constexpr std::string_view FIX_INSTALL_CA = "install_ca";

struct DiagItem {
  std::string name;
  std::optional<bool> ok;  // none: informational or not determinable
  std::string detail;
  std::optional<std::string> fix;

  // {"name","ok","detail","fix"} in this order.
  [[nodiscard]] json::Value to_json() const;
  bool operator==(const DiagItem&) const = default;
};

// What the report reads besides the supervisor's world (probes, vault, helper link).
struct DiagnosticsDeps {
  SupervisorDeps& world;
  bool enable_tunnel = true;                                   // the policy's
  std::function<std::optional<std::string>(const char*)> env;  // an environment variable, even empty
  std::filesystem::path log_dir;
  // The microphone consent value of the system, none when it cannot be read.
  std::function<std::optional<std::string>()> microphone_consent;
};

// Texts that name the operating system.
[[nodiscard]] std::string_view ca_installed_detail();
[[nodiscard]] std::string_view clock_advice();

// The microphone line for a consent value.
[[nodiscard]] DiagItem microphone_line(const std::optional<std::string>& consent);

// All checks, one after another, in their fixed order; never fails.
[[nodiscard]] asio::awaitable<std::vector<DiagItem>> run_diagnostics(DiagnosticsDeps& deps);
// InstallCa through the helper: its message, or the helper's or the link's error text.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> fix_install_ca(SupervisorDeps& world);

// run_diagnostics and fix_install_ca as page commands; `deps`' references must outlive the dispatcher.
void register_diagnostics_commands(Dispatcher& dispatcher, DiagnosticsDeps deps);

}  // namespace tavo
