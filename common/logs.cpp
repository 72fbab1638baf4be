// Appending log lines; the file is reopened for every line so no handle is held between calls.
#include "common/logs.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include "common/paths.h"

namespace tavo {
namespace fs = std::filesystem;

std::string format_log_line(std::int64_t unix_seconds, std::string_view message) {
  std::string line = "[";
  line += std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void append_log_line(const fs::path& dir, std::string_view file, std::string_view old_file,
                     std::uintmax_t rotate_above, std::string_view message) noexcept {
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path path = dir / file;
    if (rotate_above != 0) {
      const auto size = fs::file_size(path, ec);
      if (!ec && size > rotate_above) fs::rename(path, dir / old_file, ec);
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto line = format_log_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), message);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  } catch (...) {
    // Logging must never take the caller down.
  }
}

void log_line(std::string_view message) noexcept {
  try {
    append_log_line(log_dir(), "app.log", "app.old.log", LOG_ROTATE_BYTES, message);
  } catch (...) {
  }
}

}  // namespace tavo
