// A stand-in for an outside program that Wine lacks (chrome.exe, rundll32, wireguard.exe, certutil,
// netsh, icacls, sc): tests copy it under that program's name. It appends one line to the file named
// by TAVO_STANDIN_LOG, else to standin-calls.txt in the folder above when that file exists there
// (wireguard.exe lies in a subfolder of the helper's), else in its own folder; its own name (lower case,
// without ".exe") and then each argument, separated by tabs; prints TAVO_STANDIN_EARLY_<NAME> at once and
// starts the program TAVO_STANDIN_CHILD_<NAME> on its own standard handles when these are set (a tool
// that hangs after some output, or leaves a process behind on its pipes); waits until the file
// TAVO_STANDIN_WAIT_<NAME> exists when that is set; prints TAVO_STANDIN_OUT_<NAME> and exits with
// TAVO_STANDIN_EXIT_<NAME> (default 0).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/paths.h"
#include "common/text.h"
#include "common/win_text.h"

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
  const std::filesystem::path folder = std::filesystem::path(self).parent_path();
  std::error_code ec;
  const auto above = folder.parent_path() / L"standin-calls.txt";
  const auto log = tavo::env_path("TAVO_STANDIN_LOG")
                       .value_or(std::filesystem::exists(above, ec) ? above : folder / L"standin-calls.txt");
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << line << "\n";
  }
  std::string upper = name;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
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
  if (const auto gate = tavo::env_path(("TAVO_STANDIN_WAIT_" + upper).c_str())) {
    while (!std::filesystem::exists(*gate, ec)) Sleep(20);
  }
  if (const auto text = tavo::env_text(("TAVO_STANDIN_OUT_" + upper).c_str()))
    std::fputs(text->c_str(), stdout);
  const auto code = tavo::env_text(("TAVO_STANDIN_EXIT_" + upper).c_str());
  return code ? std::atoi(code->c_str()) : 0;
}
