// What a program's version resource and manifest say, read as Windows reads them (link `version`).
#pragma once

#include <windows.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/win_text.h"

namespace tavo::wintest {

struct VersionInfo {
  std::array<unsigned, 4> file_numbers{};  // VS_FIXEDFILEINFO's file version
  std::array<unsigned, 4> product_numbers{};
  DWORD flags = 0;
  std::wstring translation;  // the first language and code page, "041604b0"
  // Texts of the string table of that translation ("" when a key is missing).
  std::string company, product, description, file_version, product_version, original_name;
};

inline std::optional<VersionInfo> version_info(const std::filesystem::path& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
  VersionInfo info;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || len < sizeof *fixed)
    return std::nullopt;
  info.file_numbers = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                       HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  info.product_numbers = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                          HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  info.flags = fixed->dwFileFlags & fixed->dwFileFlagsMask;
  WORD* pair = nullptr;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pair), &len) ||
      len < 2 * sizeof(WORD))
    return std::nullopt;
  wchar_t code[16];
  swprintf(code, 16, L"%04x%04x", pair[0], pair[1]);
  info.translation = code;
  const auto text = [&](const wchar_t* key) {
    const std::wstring path = L"\\StringFileInfo\\" + info.translation + L"\\" + key;
    wchar_t* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars) || chars == 0)
      return std::string();
    return narrow(std::wstring(value, wcsnlen(value, chars)));
  };
  info.company = text(L"CompanyName");
  info.product = text(L"ProductName");
  info.description = text(L"FileDescription");
  info.file_version = text(L"FileVersion");
  info.product_version = text(L"ProductVersion");
  info.original_name = text(L"OriginalFilename");
  return info;
}

// The program's application manifest (resource 1 of type RT_MANIFEST), as its bytes.
inline std::optional<std::string> manifest(const std::filesystem::path& file) {
  HMODULE module =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return std::nullopt;
  std::optional<std::string> text;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {  // RT_MANIFEST
    if (HGLOBAL loaded = LoadResource(module, found))
      text = std::string(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
  }
  FreeLibrary(module);
  return text;
}

// Whether the program holds an icon group (what Explorer, shortcuts and Apps & Features show).
inline bool has_icon(const std::filesystem::path& file) {
  HMODULE module =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return false;
  const bool found =
      FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr;  // RT_GROUP_ICON
  FreeLibrary(module);
  return found;
}

}  // namespace tavo::wintest
