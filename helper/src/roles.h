// The helper's command line: which of its four roles to play, and the usage text.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavo::helper {

enum class RoleKind { Install, Uninstall, Console, Service, Version, Help };

struct Role {
  RoleKind kind = RoleKind::Service;
  bool remove_ca = false;  // uninstall: "--remove-ca" anywhere after the program name
  bool purge = false;      // uninstall: "--purge" anywhere after the program name
  // Console only, for side-by-side runs (tests, demo); the service always uses PIPE_NAME.
  std::optional<std::string> endpoint;
  std::optional<std::filesystem::path> trust_store_for_test;
  std::string error;  // a console option without its value
};

// `args` without the program name. Only the first argument selects the role, exactly as written.
[[nodiscard]] Role parse_role(std::span<const std::string> args);

// "--version" and "--help": printed on standard output, exit code 0.
[[nodiscard]] std::string version_text();
[[nodiscard]] std::string help_text();

// Printed on standard error when the service role was not started by the service manager.
[[nodiscard]] std::string usage_text(std::string_view reason);

}  // namespace tavo::helper
