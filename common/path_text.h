// A path as UTF-8 text, for messages and logs, the same with every compiler: path::string() gives
// UTF-8 with MinGW's library but the ANSI code page with MSVC's, where a user named "João" would
// come out as other bytes (or "?"). On Linux a path is its own bytes.
#pragma once

#include <filesystem>
#include <string>

namespace tavo {

[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tavo
