// Windows-only: the full image path of another process, for the checks on both ends of the pipe.
#pragma once

#include <expected>
#include <string>

namespace tavo {

// The process's executable in the usual Win32 form, as UTF-8 (unpaired surrogates become U+FFFD);
// or the system's error text. Needs only the limited query right.
[[nodiscard]] std::expected<std::string, std::string> process_image_path(unsigned long pid);

}  // namespace tavo
