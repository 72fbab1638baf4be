// A one-connection pipe server run by the test process itself: what a process other than the
// helper service could put behind a pipe name.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <thread>

#include "common/win_text.h"

namespace tavo::wintest {

inline std::string unique_pipe_name() {
  static int counter = 0;
  return "\\\\.\\pipe\\tavo-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

class OnePipeServer {
 public:
  // Serves one client: reads what it sends until a line feed or its end, then writes `reply`
  // (none: closes without a word).
  OnePipeServer(const std::string& name, std::optional<std::string> reply, DWORD max_instances = 1)
      : name_(name),
        pipe_(CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               max_instances, 65536, 65536, 0, nullptr)) {
    thread_ = std::thread([this, reply] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      if (reply) {
        char buf[4096];
        DWORD n = 0;
        while (received_.find('\n') == std::string::npos && ReadFile(pipe_, buf, sizeof buf, &n, nullptr) &&
               n > 0)
          received_.append(buf, n);
        DWORD written = 0;
        WriteFile(pipe_, reply->data(), static_cast<DWORD>(reply->size()), &written, nullptr);
        FlushFileBuffers(pipe_);
      } else {
        // Whatever the client sends before the server hangs up is kept, to show it sent nothing.
        char buf[4096];
        DWORD n = 0;
        DWORD avail = 0;
        Sleep(300);
        if (PeekNamedPipe(pipe_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
            ReadFile(pipe_, buf, sizeof buf, &n, nullptr))
          received_.append(buf, n);
      }
      DisconnectNamedPipe(pipe_);
    });
  }
  ~OnePipeServer() {
    if (thread_.joinable()) {
      // Unblocks a ConnectNamedPipe that no client reached.
      HANDLE h = CreateFileW(widen(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      thread_.join();
    }
    CloseHandle(pipe_);
  }
  OnePipeServer(const OnePipeServer&) = delete;
  OnePipeServer& operator=(const OnePipeServer&) = delete;

  // After the client's call has returned.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string name_;
  HANDLE pipe_;
  std::thread thread_;
  std::string received_;
};

}  // namespace tavo::wintest
