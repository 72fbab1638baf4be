// Download names: made safe, numbered when taken, created exclusively.
#include "app/src/page/downloads.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/path_text.h"
#include "common/text.h"

namespace tavo {
namespace fs = std::filesystem;
namespace {

bool forbidden(unsigned char c) { return c < 0x20 || c == 0x7f || std::strchr("<>:\"|?*/\\", c) != nullptr; }

std::string trim_name(std::string s) {
  const auto first = s.find_first_not_of(". ");
  if (first == std::string::npos) return {};
  s.erase(0, first);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s;
}

bool device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto d : plain)
    if (stem == d) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// The extension's position (its dot), or npos when the name has none (a leading dot is no extension).
std::size_t extension_at(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

// At most `bytes` bytes of UTF-8 text, never ending inside a character.
std::string cut_bytes(std::string_view s, std::size_t bytes) {
  if (s.size() <= bytes) return std::string(s);
  while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xc0) == 0x80) --bytes;
  return std::string(s.substr(0, bytes));
}

enum class Created { Yes, Exists, Failed };

// Creates `path` only when no file of that name exists, in one step of the system.
Created create_new(const fs::path& path, std::string& error) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return Created::Yes;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Created::Exists;
  error = "erro " + std::to_string(code);
  return Created::Failed;
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ::close(fd);
    return Created::Yes;
  }
  if (errno == EEXIST) return Created::Exists;
  error = std::strerror(errno);
  return Created::Failed;
#endif
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  // The last path part: a server's "../../.bashrc" or "C:\\x\\y.exe" is only a name.
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string kept;
  for (char c : suggested)
    if (!forbidden(static_cast<unsigned char>(c))) kept += c;
  kept = trim_name(std::move(kept));
  if (!text::is_valid_utf8(kept)) kept.clear();
  if (kept.size() > DOWNLOAD_NAME_MAX_BYTES) {
    std::string ext;
    if (const auto dot = extension_at(kept); dot != std::string::npos && kept.size() - dot <= 16)
      ext = kept.substr(dot);
    const std::string stem = kept.substr(0, kept.size() - ext.size());
    kept = trim_name(cut_bytes(stem, DOWNLOAD_NAME_MAX_BYTES - ext.size()) + ext);
  }
  if (kept.empty()) return std::string(DOWNLOAD_FALLBACK_NAME);
  if (device_name(kept)) kept.insert(0, "_");
  return kept;
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = extension_at(name);
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::expected<fs::path, std::string> reserve_download(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (unsigned n = 0; n < DOWNLOAD_NAME_TRIES; ++n) {
    const std::string candidate = numbered_name(name, n);
    const fs::path path = folder / fs::path(std::u8string(candidate.begin(), candidate.end()));
    std::string error;
    switch (create_new(path, error)) {
      case Created::Yes:
        return path;
      case Created::Exists:
        continue;
      case Created::Failed:
        return std::unexpected("não foi possível criar " + path_text(path) + ": " + error);
    }
  }
  return std::unexpected("nomes esgotados para " + std::string(name) + " em " + path_text(folder));
}

}  // namespace tavo
