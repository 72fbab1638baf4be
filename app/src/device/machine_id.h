// What identifies this computer: the installation's machine id and the host's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavo {

// Windows: the registry value MachineGuid. Linux: /etc/machine-id. None when unreadable or empty.
[[nodiscard]] std::optional<std::string> machine_guid();

// The system's host name; none when it cannot be read or is not text.
[[nodiscard]] std::optional<std::string> host_name();

// Linux: the machine id read from another file.
[[nodiscard]] std::optional<std::string> machine_guid_from_file_for_test(const std::filesystem::path& file);

}  // namespace tavo
