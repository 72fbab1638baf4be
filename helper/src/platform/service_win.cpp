// The service run on Windows: the service control manager's dispatcher, the service's main routine
// and its control handler, which only raises the shutdown signal.
#include <windows.h>

#include <cstdio>
#include <exception>

#include "common/helper_protocol.h"
#include "common/win_text.h"
#include "helper/src/helper_log.h"
#include "helper/src/service.h"

namespace tavo::helper {
namespace {

// The dispatcher calls back without an argument of ours: what the service run needs, set before
// the dispatcher starts and read on its threads only after.
const HelperContext* g_context = nullptr;
rt::ShutdownSignal* g_shutdown = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;

std::wstring service_name() { return widen(std::string(SERVICE_NAME)); }

bool report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = NO_ERROR;
  return SetServiceStatus(g_status, &status) != FALSE;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      g_shutdown->raise();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  rt::ShutdownSignal shutdown;
  g_shutdown = &shutdown;
  const std::wstring name = service_name();
  g_status = RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
  if (!g_status) {
    helper_log("serviço terminou com erro: " + last_error_text());
    return;
  }
  if (!report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN)) {
    helper_log("serviço terminou com erro: " + last_error_text());
    return;
  }
  helper_log("serviço iniciado");
  try {
    run_server(shutdown, *g_context, std::string(PIPE_NAME));
  } catch (const std::exception& e) {
    helper_log(std::string("serviço terminou com erro: ") + e.what());
  }
  helper_log("serviço parado");
  if (!report(SERVICE_STOPPED, 0)) helper_log("serviço terminou com erro: " + last_error_text());
}

}  // namespace

int run_service(HelperContext context) {
  g_context = &context;
  std::wstring name = service_name();
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    print_text(true, usage_text(last_error_text()));
    return 2;
  }
  return 0;
}

}  // namespace tavo::helper
