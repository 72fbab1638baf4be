// A stand-in for an outside program that Wine lacks or only stubs (chrome.exe, rundll32, wireguard.exe,
// netsh, sc, and the tools planted where they must not run): tests copy it under that program's name.
// It appends one line to a record: its own name (lower case, without ".exe") and then each argument,
// separated by tabs. The record is planted-calls.txt in its own folder when that file exists there (a
// copy planted where no tool may be taken from); else the file named by TAVO_STANDIN_LOG; else
// standin-calls.txt in the folder above when that file exists there (wireguard.exe lies in a subfolder
// of the helper's); else the file named by the value StandinLog of HKCU\Software\VarnelTavoTests (a
// service does not get the test's environment, and copies in System32 have no folder of their own);
// else standin-calls.txt in its own folder. It waits until the file TAVO_STANDIN_HOLD_<NAME> exists
// before recording when that is set; after recording it prints TAVO_STANDIN_EARLY_<NAME> at once and
// starts the program TAVO_STANDIN_CHILD_<NAME> on its own standard handles when these are set (a tool
// that hangs after some output, or leaves a process behind on its pipes); waits until the file
// TAVO_STANDIN_WAIT_<NAME> exists when that is set; prints TAVO_STANDIN_OUT_<NAME> (as UTF-8) and
// TAVO_STANDIN_OEM_<NAME> (in its console's code page, else the OEM one, as Windows tools print into
// a pipe), and exits with TAVO_STANDIN_EXIT_<NAME> (default 0), or with 97 when it could not record.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/paths.h"
#include "common/text.h"
#include "common/win_text.h"

namespace {

// Appends `record` to `log` whole, also while other stand-ins append to it. Taking the end of the file
// and writing there are two steps, in the C runtime's append mode and (under Wine) on a handle opened
// for appending only: two stand-ins started at once took the same end, and the second overwrote the
// first one's line. An exclusive lock on one byte far past any data makes the two steps one for every
// stand-in and leaves readers of the records unhindered.
bool append_record(const std::filesystem::path& log, const std::string& record) {
  HANDLE file =
      CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED mark{};
  mark.Offset = 0xFFFFFFFE;
  mark.OffsetHigh = 0x7FFFFFFF;
  bool ok = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &mark) != 0;
  if (ok) {
    LARGE_INTEGER end{};
    DWORD written = 0;
    ok = SetFilePointerEx(file, end, nullptr, FILE_END) &&
         WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
         written == record.size();
    UnlockFileEx(file, 0, 1, 0, &mark);
  }
  CloseHandle(file);
  return ok;
}

// Where this copy records (see the top).
std::filesystem::path record_file(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / L"planted-calls.txt", ec)) return folder / L"planted-calls.txt";
  if (auto log = tavo::env_path("TAVO_STANDIN_LOG")) return *log;
  if (const auto above = folder.parent_path() / L"standin-calls.txt"; std::filesystem::exists(above, ec))
    return above;
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\VarnelTavoTests", L"StandinLog", RRF_RT_REG_SZ, nullptr,
                   value, &size) == ERROR_SUCCESS)
    return value;
  return folder / L"standin-calls.txt";
}

// Text as a Windows tool prints it into a pipe: in its console's output code page.
void print_in_console_code_page(const std::string& utf8) {
  const std::wstring wide = tavo::widen(utf8);
  UINT page = GetConsoleOutputCP();
  if (page == 0) page = GetOEMCP();
  const int n =
      WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n, nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string name =
      tavo::text::ascii_lower(tavo::narrow(std::filesystem::path(self).stem().wstring()));
  std::string line = name;
  for (int i = 1; i < argc; ++i) line += "\t" + tavo::narrow(argv[i]);
  LocalFree(argv);
  std::string upper = name;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::error_code ec;
  const auto wait_for = [&](const std::string& variable, DWORD poll_ms) {
    if (const auto gate = tavo::env_path((variable + upper).c_str())) {
      while (!std::filesystem::exists(*gate, ec)) Sleep(poll_ms);
    }
  };
  // Held stand-ins record within a millisecond of their release: a test can have them record at once.
  wait_for("TAVO_STANDIN_HOLD_", 1);
  const std::filesystem::path folder = std::filesystem::path(self).parent_path();
  const auto log = record_file(folder);
  if (!append_record(log, line + "\n")) {
    std::fprintf(stderr, "standin: could not record in %s\n", tavo::narrow(log.wstring()).c_str());
    return 97;
  }
  if (const auto early = tavo::env_text(("TAVO_STANDIN_EARLY_" + upper).c_str())) {
    std::fputs(early->c_str(), stdout);
    std::fflush(stdout);
  }
  if (const auto child = tavo::env_path(("TAVO_STANDIN_CHILD_" + upper).c_str())) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring command = L"\"" + child->wstring() + L"\"";
    if (!CreateProcessW(child->c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
      return 98;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  wait_for("TAVO_STANDIN_WAIT_", 20);
  if (const auto text = tavo::env_text(("TAVO_STANDIN_OUT_" + upper).c_str()))
    std::fputs(text->c_str(), stdout);
  if (const auto text = tavo::env_text(("TAVO_STANDIN_OEM_" + upper).c_str()))
    print_in_console_code_page(*text);
  const auto code = tavo::env_text(("TAVO_STANDIN_EXIT_" + upper).c_str());
  return code ? std::atoi(code->c_str()) : 0;
}
