// run_command on Windows: CreateProcessW without a console window, in a job of its own, both
// streams on overlapped pipes that one thread reads until the program ends or its time is up. The
// program is always started by its full path: a bare name is the system's tool in the system folder.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "common/run_command.h"
#include "common/text.h"
#include "common/win_text.h"

namespace tavo {
namespace {

using Clock = std::chrono::steady_clock;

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

// What CreateProcessW must start. Given no path, it would search this program's folder and the
// current folder before the system folder: a netsh.exe planted in the Downloads folder of an
// administrator would run elevated. A bare name is therefore the system's own program only.
std::wstring program_path(const std::string& program) {
  const std::wstring name = widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  wchar_t system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  std::wstring path = std::wstring(system, n < MAX_PATH ? n : 0) + L"\\" + name;
  if (name.find(L'.') == std::wstring::npos) path += L".exe";
  return path;
}

// What a tool printed, as UTF-8. Windows' own tools print into a pipe in their console's code page
// (the OEM one: the tool runs without a window, in a console of its own, which starts with it; 850
// on a Brazilian Windows), while others (wireguard.exe, written in Go) print UTF-8. Text that is not
// valid UTF-8 is therefore taken as the OEM code page's.
std::string decoded(const std::string& bytes) {
  if (bytes.empty() || text::is_valid_utf8(bytes)) return bytes;
  const UINT page = GetOEMCP();
  const int n = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return narrow(wide);
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  // Takes `handle` (INVALID_HANDLE_VALUE counts as none), closing the one held.
  void reset(HANDLE handle = nullptr) {
    if (h != nullptr) CloseHandle(h);
    h = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
};

// One of the child's streams. Anonymous pipes cannot be read with a time limit, so this is a
// named pipe of a name nobody can guess: our end overlapped, the child's end an ordinary handle.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // A read still pending writes into this object: it is cancelled and waited for first.
  ~Stream() {
    if (pending_ && CancelIoEx(ours_.h, &overlapped_)) {
      DWORD n = 0;
      GetOverlappedResult(ours_.h, &overlapped_, &n, TRUE);
    }
  }

  // False with the system's text in `error`.
  bool create(std::string& error) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    wchar_t name[96];
    std::swprintf(name, 96, L"\\\\.\\pipe\\varnel-tavo-run-%lu-%u-%08x%08x", GetCurrentProcessId(), ++counter,
                  random(), random());
    ours_.reset(CreateNamedPipeW(name,
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 1, 0, 65536, 0, nullptr));
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (ours_.h != nullptr)
      child_.reset(
          CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (child_.h != nullptr) event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event_.h == nullptr) {
      error = last_error_text();  // of the call that failed: none after it ran
      return false;
    }
    overlapped_.hEvent = event_.h;
    return true;
  }

  [[nodiscard]] HANDLE child_end() const { return child_.h; }
  void close_child_end() { child_.reset(); }
  // Signalled when the read under way has completed; none when nothing is under way.
  [[nodiscard]] HANDLE waitable() const { return pending_ ? event_.h : nullptr; }

  // Starts the next read unless one is under way or the stream has ended.
  void start() {
    if (pending_ || ended_) return;
    ResetEvent(event_.h);
    // Done at once or later, the event tells: the result is taken by complete().
    if (ReadFile(ours_.h, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      ended_ = true;  // every writer has gone (ERROR_BROKEN_PIPE), or the pipe broke
    }
  }

  // Takes the result of the completed read and starts the next.
  void complete() {
    DWORD n = 0;
    if (GetOverlappedResult(ours_.h, &overlapped_, &n, FALSE)) {
      data.append(buffer_.data(), n);
    } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
      return;
    } else {
      ended_ = true;
    }
    pending_ = false;
    start();
  }

  // What is already in the pipe, without waiting: once the child has ended, all it wrote is there,
  // and a process that still holds the pipe cannot hold the call. Bounded by the pipe's buffer, so
  // that one writing without pause cannot either.
  void drain() {
    for (int round = 0; round < 16 && pending_ && WaitForSingleObject(event_.h, 0) == WAIT_OBJECT_0; ++round)
      complete();
  }

  std::string data;

 private:
  Handle ours_;
  Handle child_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool ended_ = false;
  std::array<char, 8192> buffer_{};
};

}  // namespace

CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit) {
  const auto deadline = Clock::now() + time_limit;
  std::array<Stream, 2> streams;  // stdout, stderr
  std::string error;
  for (auto& s : streams)
    if (!s.create(error)) return {false, error};

  const std::wstring application = program_path(program);
  std::wstring cmdline = quote_argument(application);
  for (const auto& a : args) cmdline += L" " + quote_argument(widen(a));

  // Only this child's own pipe ends are inherited: without the list, a child started by another
  // thread while this one runs would hold our write ends open.
  HANDLE inherited[] = {streams[0].child_end(), streams[1].child_end()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_buffer(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return {false, last_error_text()};
  const bool listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = streams[0].child_end();
  si.StartupInfo.hStdError = streams[1].child_end();
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that nothing it starts can run outside it.
  // A child that dies while it is being set up, before any of its code ran, is reported as
  // ERROR_INTERNAL_ERROR (Wine does so now and then under load): nothing of it has run
  // yet, so it is started again.
  BOOL started = FALSE;
  for (int attempt = 0; listed && attempt < 3; ++attempt) {
    started = CreateProcessW(
        application.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
        nullptr, nullptr, &si.StartupInfo, &pi);
    if (started || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 2) break;
    Sleep(20);
  }
  const std::string start_error = started ? std::string() : last_error_text();
  DeleteProcThreadAttributeList(list);
  for (auto& s : streams) s.close_child_end();
  if (!started) return {false, start_error};
  const Handle process(pi.hProcess);
  const Handle thread(pi.hThread);
  // Where the job cannot be had (a job of ours that forbids it), the tool alone is killed.
  const Handle job(CreateJobObjectW(nullptr, nullptr));
  const bool in_job = job.h != nullptr && AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);

  for (auto& s : streams) s.start();
  bool timed_out = false;
  while (true) {
    std::array<HANDLE, 3> waits{process.h};
    DWORD count = 1;
    std::array<Stream*, 3> owners{};
    for (auto& s : streams) {
      if (s.waitable() == nullptr) continue;
      owners[count] = &s;
      waits[count++] = s.waitable();
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait_ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    const DWORD woke = WaitForMultipleObjects(count, waits.data(), FALSE, wait_ms);
    if (woke == WAIT_OBJECT_0) break;  // the tool has ended
    if (woke > WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + count) {
      owners[woke - WAIT_OBJECT_0]->complete();
    } else if (woke == WAIT_TIMEOUT && left.count() <= 0) {
      timed_out = true;
      break;
    } else if (woke == WAIT_FAILED) {
      timed_out = true;  // cannot wait: ended as if its time were up rather than waited for blindly
      break;
    }
  }
  if (timed_out) {
    if (in_job) {
      TerminateJobObject(job.h, 1);
    } else {
      TerminateProcess(process.h, 1);
    }
    // Termination completes asynchronously; the handles it releases are what the drain looks at.
    WaitForSingleObject(process.h, 5000);
  }
  for (auto& s : streams) s.drain();

  const std::string out = decoded(streams[0].data);
  const std::string err = decoded(streams[1].data);
  if (timed_out) return timed_out_outcome(program, time_limit, out, err);
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  return {code == 0, command_output(out, err)};
}

}  // namespace tavo
