// Downloads of the company's pages: the name a file is saved under, never a path of the server's
// choosing and never over a file that is already there.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::size_t DOWNLOAD_NAME_MAX_BYTES = 200;
inline constexpr std::string_view DOWNLOAD_FALLBACK_NAME = "download";
// How many numbered names are tried before a download gives up.
inline constexpr unsigned DOWNLOAD_NAME_TRIES = 1000;

// The server's suggested name made safe for both systems: its last path part only (after "/" or
// "\"), without control characters and the characters Windows refuses in names (<>:"|?*), without
// leading dots or spaces and trailing dots or spaces; a Windows device name (CON, NUL, COM1, …, also
// with an extension) gets "_" in front; at most DOWNLOAD_NAME_MAX_BYTES, cut at a character and
// keeping a short extension. Nothing left gives DOWNLOAD_FALLBACK_NAME.
[[nodiscard]] std::string download_file_name(std::string_view suggested);

// Candidate `n` for a name: n = 0 is the name itself, then "nome (1).ext", "nome (2).ext", …
[[nodiscard]] std::string numbered_name(std::string_view name, unsigned n);

// Creates an empty file in `folder` under `name`, or under the first numbered name that is free,
// never opening one that exists (so two downloads, or another program, cannot end in one file).
// The path created, or a Portuguese error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> reserve_download(
    const std::filesystem::path& folder, std::string_view name);

}  // namespace tavo
