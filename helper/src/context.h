// What every helper operation needs to know about its installation: folders and the test seams.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/build_config.h"

namespace tavo::helper {

inline constexpr std::string_view SERVICE_NAME = "VarnelTavoHelper";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Varnel Tavo - serviço auxiliar";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "Executa as operações privilegiadas do Varnel Tavo (túnel dedicado, certificado e firewall).";
inline constexpr std::string_view FIREWALL_RULE_NAME = "Varnel Tavo";
#ifdef _WIN32
inline constexpr std::string_view CLIENT_EXE_NAME = "VarnelTavo.exe";
inline constexpr std::string_view HELPER_EXE_NAME = "VarnelTavoHelper.exe";
inline constexpr std::string_view SERVICE_KIND_TEXT = "Este programa é um serviço do Windows.";
#else
inline constexpr std::string_view CLIENT_EXE_NAME = "VarnelTavo";
inline constexpr std::string_view HELPER_EXE_NAME = "VarnelTavoHelper";
inline constexpr std::string_view SERVICE_KIND_TEXT = "Este programa é um serviço do systemd.";
#endif

struct HelperContext {
  std::filesystem::path data_dir;   // data_dir() in production
  std::filesystem::path self_path;  // the helper's own executable; empty when it cannot be told
  std::string ca_pem{build::INTERNAL_CA_PEM};
  // Tests only: a private root certificate store / service folder instead of the machine's.
  std::optional<std::filesystem::path> trust_store_for_test;
  std::optional<std::filesystem::path> service_dir_for_test;
  // Tests only (Linux): the folder of the units that packages ship, instead of /lib/systemd/system.
  std::optional<std::filesystem::path> package_unit_dir_for_test;
  // Tests only: one short time limit for every outside tool instead of each call's own.
  std::optional<std::chrono::milliseconds> tool_limit_for_test;

  // The production context: data_dir() and this process's executable.
  [[nodiscard]] static HelperContext installed();
  [[nodiscard]] std::filesystem::path exe_dir() const { return self_path.parent_path(); }
  // The time limit for an outside tool whose own is `normal`.
  [[nodiscard]] std::chrono::milliseconds tool_limit(std::chrono::milliseconds normal) const {
    return tool_limit_for_test.value_or(normal);
  }
};

// The installed client beside the helper; the bare file name when the helper's folder is unknown,
// so that no caller matches.
[[nodiscard]] std::string expected_caller_path(const HelperContext& context);

// Full path of the running executable, or empty.
[[nodiscard]] std::filesystem::path own_executable_path();

// The arguments after the program name, as UTF-8. Windows: read from the wide command line, so that
// no character is lost to the ANSI code page (which the manifest makes UTF-8 only from Windows 10
// 1903 on).
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, char** argv);

// UTF-8 text on standard output (or error). Windows: a console gets the characters themselves
// (WriteConsoleW: its code page, OEM by default, would show UTF-8 bytes as other letters); a file
// or pipe gets the UTF-8 bytes, which the installer reads.
void print_text(bool to_error, std::string_view text);

// Writes to a caller that has gone must fail, not end the process (Linux: SIGPIPE ignored).
void ignore_broken_pipe_signal();

// A program by bare name where run_command would find it (Linux: the folders of PATH; Windows: the
// system folder only).
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace tavo::helper
