// Appending log lines; the file is reopened for every line so no handle is held between calls.
#include "common/logs.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include "common/paths.h"

namespace tavo {
namespace fs = std::filesystem;

std::string format_log_line(std::int64_t unix_seconds, std::string_view message) {
  std::string line = "[";
  line += std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  line += "] ";
  // Text from outside (pages, server replies, tool output) reaches log lines: a control character
  // is written as an escape, so that no message can end its line early or forge the next one.
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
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
      // Two threads that both saw the file over the limit would rename twice, and the second
      // rename would replace the generation just kept with the new file's first line.
      static std::mutex rotation;
      const std::lock_guard hold(rotation);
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
