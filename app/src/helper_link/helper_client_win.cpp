// The helper link on Windows: the named pipe, opened afresh for each call, identification-level
// impersonation only, and the server proven to be the helper service before the request goes out.
#include <windows.h>

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/windows/stream_handle.hpp>

#include "app/src/helper_link/helper_client.h"
#include "app/src/helper_link/helper_client_win.h"
#include "app/src/helper_link/helper_exchange.h"
#include "common/runtime/as_tuple.h"
#include "common/text.h"
#include "common/win_process.h"
#include "common/win_text.h"

namespace tavo {
namespace {

using rt::kTuple;
constexpr const wchar_t* kServiceName = L"VarnelTavoHelper";

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// The running service VarnelTavoHelper, configured to run as LocalSystem, is process `pid`. Asked of
// the service manager, which every user may query, rather than of the process's token, which a
// normal user may not open.
std::expected<void, std::string> is_local_system_service(DWORD pid) {
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return std::unexpected(last_error_text());
  ScHandle service{OpenServiceW(manager.h, kServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)};
  if (!service.h) return std::unexpected(last_error_text());
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                            sizeof status, &needed))
    return std::unexpected(last_error_text());
  if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId != pid)
    return std::unexpected("o processo do canal não é o serviço VarnelTavoHelper");
  QueryServiceConfigW(service.h, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.h, config, needed, &needed)) return std::unexpected(last_error_text());
  const std::string account = config->lpServiceStartName ? narrow(config->lpServiceStartName) : "";
  if (!account.empty() && text::ascii_lower(account) != "localsystem")
    return std::unexpected("o serviço VarnelTavoHelper não roda como LocalSystem");
  return {};
}

// While the helper is stopped any user may create the pipe name; the request (a tunnel_up carries
// the private key) goes only to the helper service itself.
std::expected<void, std::string> check_server(HANDLE pipe, const PipeServerRule& rule) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return std::unexpected(last_error_text());
  const auto image = process_image_path(pid);
  if (!image) return std::unexpected(image.error());
  if (text::ascii_lower(*image) != text::ascii_lower(narrow(rule.image.wstring())))
    return std::unexpected("o canal é servido por outro programa: " + *image);
  if (rule.must_be_service) return is_local_system_service(pid);
  return {};
}

std::filesystem::path installed_helper_image() {
  wchar_t self[1024];
  const DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  if (n == 0 || n >= 1024) return L"VarnelTavoHelper.exe";  // no folder: nothing matches
  return std::filesystem::path(std::wstring(self, n)).parent_path() / L"VarnelTavoHelper.exe";
}

class PipeHelperLink final : public detail::EndpointLink {
 public:
  PipeHelperLink(std::string endpoint, std::chrono::milliseconds deadline,
                 std::chrono::milliseconds question_deadline, PipeServerRule rule)
      : EndpointLink(deadline, question_deadline), endpoint_(widen(endpoint)), rule_(std::move(rule)) {}

 private:
  asio::awaitable<std::expected<Response, std::string>> open_and_exchange(const Request& request) override {
    const auto executor = co_await asio::this_coro::executor;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int retries = 0;; ++retries) {
      // No sharing, an existing pipe only, overlapped; the helper may identify us, never act as us.
      pipe = CreateFileW(endpoint_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (pipe != INVALID_HANDLE_VALUE) break;
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_BUSY && retries < HELPER_BUSY_RETRIES) {
        asio::steady_timer pause(executor, HELPER_BUSY_PAUSE);
        co_await pause.async_wait(kTuple);
        continue;
      }
      co_return std::unexpected("serviço auxiliar indisponível (" + error_text(error) + ")");
    }
    asio::windows::stream_handle stream(executor, pipe);  // owns and closes the handle
    if (auto server = check_server(pipe, rule_); !server)
      co_return std::unexpected("serviço auxiliar indisponível (" + server.error() + ")");
    co_return co_await detail::exchange(stream, request);
  }

  std::wstring endpoint_;
  PipeServerRule rule_;
};

}  // namespace

std::unique_ptr<HelperLink> make_helper_link(std::string endpoint) {
  return std::make_unique<PipeHelperLink>(std::move(endpoint), HELPER_CALL_DEADLINE, HELPER_QUESTION_DEADLINE,
                                          PipeServerRule{installed_helper_image(), true});
}

std::unique_ptr<HelperLink> make_helper_link_for_test(std::string endpoint,
                                                      std::chrono::milliseconds deadline,
                                                      std::chrono::milliseconds question_deadline) {
  return std::make_unique<PipeHelperLink>(std::move(endpoint), deadline, question_deadline,
                                          PipeServerRule{installed_helper_image(), true});
}

std::unique_ptr<HelperLink> make_pipe_link_for_test(std::string endpoint, std::chrono::milliseconds deadline,
                                                    PipeServerRule rule) {
  return std::make_unique<PipeHelperLink>(
      std::move(endpoint), deadline, std::min<std::chrono::milliseconds>(deadline, HELPER_QUESTION_DEADLINE),
      std::move(rule));
}

}  // namespace tavo
