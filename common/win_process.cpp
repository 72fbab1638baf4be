// Another process's image path through QueryFullProcessImageNameW.
#include <windows.h>

#include "common/win_process.h"
#include "common/win_text.h"

namespace tavo {

std::expected<std::string, std::string> process_image_path(unsigned long pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::unexpected(last_error_text());
  wchar_t path[1024];
  DWORD size = 1024;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  const std::string error = ok ? std::string() : last_error_text();
  CloseHandle(process);
  if (!ok) return std::unexpected(error);
  return narrow(std::wstring(path, size));
}

}  // namespace tavo
