// Machine identity on Linux: systemd's /etc/machine-id and the kernel's host name.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "app/src/device/machine_id.h"
#include "common/text.h"

namespace tavo {

std::optional<std::string> machine_guid_from_file_for_test(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text::is_valid_utf8(content)) return std::nullopt;
  // The file is one line of 32 hex digits; the line feed is not part of the id.
  std::string id(text::trim(content));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> machine_guid() { return machine_guid_from_file_for_test("/etc/machine-id"); }

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer);
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace tavo
