// run_command on Windows: CreateProcessW without a console window, both streams on pipes.
#include <windows.h>

#include <thread>
#include <vector>

#include "common/run_command.h"
#include "common/win_text.h"

namespace tavo {
namespace {

// Quotes one argument by the rules CommandLineToArgvW and the C runtime read back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') ++it, ++backslashes;
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::string drain(HANDLE h) {
  std::string data;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  return data;
}

}  // namespace

CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return {false, last_error_text()};
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
    auto text = last_error_text();
    CloseHandle(out_r), CloseHandle(out_w);
    return {false, text};
  }
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

  std::wstring cmdline = quote_argument(widen(program));
  for (const auto& a : args) cmdline += L" " + quote_argument(widen(a));

  // Only this child's own pipe ends are inherited: without the list, a child started by another
  // thread while this one runs would hold our write ends open, and our reader would wait for it.
  HANDLE inherited[] = {out_w, err_w};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_buffer(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    auto text = last_error_text();
    CloseHandle(out_r), CloseHandle(out_w), CloseHandle(err_r), CloseHandle(err_w);
    return {false, text};
  }
  const bool listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      listed && CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                               nullptr, nullptr, &si.StartupInfo, &pi);
  const std::string start_error = started ? std::string() : last_error_text();
  DeleteProcThreadAttributeList(list);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!started) {
    CloseHandle(out_r), CloseHandle(err_r);
    return {false, start_error};
  }

  std::string err;
  std::thread err_reader([&] { err = drain(err_r); });
  std::string out = drain(out_r);
  err_reader.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread), CloseHandle(pi.hProcess);
  CloseHandle(out_r), CloseHandle(err_r);
  return {code == 0, command_output(out, err)};
}

}  // namespace tavo
