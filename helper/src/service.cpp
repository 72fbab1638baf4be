// The run time of the serving roles: one thread for the connections, a pool for the operations.
#include "helper/src/service.h"

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include "common/helper_protocol.h"
#include "helper/src/data_folder.h"
#include "helper/src/dispatcher.h"
#include "helper/src/endpoint.h"
#include "helper/src/helper_log.h"
#include "helper/src/server.h"

namespace tavo::helper {

void run_server(rt::ShutdownSignal& shutdown, const HelperContext& context, std::string endpoint) {
  // Declared after the run time so it goes first: work still queued on the pool holds connections
  // whose sockets belong to the run time.
  asio::io_context io;
  asio::thread_pool pool(WORKER_THREADS);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) shutdown.raise();
  });

  helper_log("serviço auxiliar versão " + std::string(build::VERSION));
  ServeOptions options;
  options.endpoint = std::move(endpoint);
  options.expected_caller = expected_caller_path(context);
  // Checked again for every caller; said once here so that the log explains the refusals.
  if (auto client = check_installed_client(options.expected_caller); !client && !dev_mode())
    helper_log("cliente instalado inseguro, nenhum chamador será atendido: " + client.error());
  // What others may write to, the helper must not write in for them (Windows: checked at each start;
  // Linux: by every operation).
  if (auto folder = check_data_tree(context.data_dir); !folder) {
    helper_log("pasta de dados insegura, nenhum chamador será atendido: " + folder.error());
    options.refuse_every_caller = folder.error();
  }
  options.handler = [context](const Request& request) { return handle_request(request, context); };
  options.answer_at_once = answer_without_blocking;
  options.pool = pool.get_executor();
  asio::co_spawn(io, serve(shutdown, std::move(options)), [&](const std::exception_ptr&) {
    signals.cancel();
    io.stop();  // connections still being served are abandoned
  });
  io.run();
  // Operations already running finish (an outside tool is not cut off halfway); connections still
  // waiting are dropped.
  pool.stop();
  pool.join();
}

int run_console(const Role& role, HelperContext context) {
  if (!role.error.empty()) {
    print_text(true, usage_text(role.error));
    return 2;
  }
  if (role.trust_store_for_test) context.trust_store_for_test = role.trust_store_for_test;
  rt::ShutdownSignal shutdown;  // raised only by Ctrl+C / SIGTERM here
  run_server(shutdown, context, role.endpoint.value_or(std::string(PIPE_NAME)));
  return 0;
}

}  // namespace tavo::helper
