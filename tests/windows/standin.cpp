// A stand-in for an outside program that Wine lacks (chrome.exe, rundll32, wireguard.exe, certutil,
// netsh, icacls, sc): tests copy it under that program's name. It appends one line to the file named
// by TAVO_STANDIN_LOG, else to standin-calls.txt in the folder above when that file exists there
// (wireguard.exe lies in a subfolder of the helper's), else in its own folder; its own name (lower case,
// without ".exe") and then each argument, separated by tabs. It waits until the file
// TAVO_STANDIN_HOLD_<NAME> exists before recording when that is set; after recording it prints
// TAVO_STANDIN_EARLY_<NAME> at once and starts the program TAVO_STANDIN_CHILD_<NAME> on its own
// standard handles when these are set (a tool that hangs after some output, or leaves a process behind
// on its pipes); waits until the file TAVO_STANDIN_WAIT_<NAME> exists when that is set; prints
// TAVO_STANDIN_OUT_<NAME> and exits with TAVO_STANDIN_EXIT_<NAME> (default 0), or with 97 when it
// could not record.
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
  const auto above = folder.parent_path() / L"standin-calls.txt";
  const auto log = tavo::env_path("TAVO_STANDIN_LOG")
                       .value_or(std::filesystem::exists(above, ec) ? above : folder / L"standin-calls.txt");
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
  const auto code = tavo::env_text(("TAVO_STANDIN_EXIT_" + upper).c_str());
  return code ? std::atoi(code->c_str()) : 0;
}
