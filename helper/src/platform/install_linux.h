// Linux only: the systemd unit that "install" writes.
#pragma once

#include <filesystem>
#include <string>

namespace tavo::helper {

// The unit of the helper's service: own process, started at boot, `exe` with no arguments.
[[nodiscard]] std::string systemd_unit_text(const std::filesystem::path& exe);

}  // namespace tavo::helper
