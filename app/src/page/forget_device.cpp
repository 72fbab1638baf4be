// forget_device: the server told when there is a token, the tunnel taken down, the vault emptied.
#include "app/src/page/forget_device.h"

#include "app/src/connection/api.h"
#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"
#include "common/logs.h"
#include "common/runtime/blocking.h"

namespace tavo {

asio::awaitable<void> forget_device(const Policy& policy, ForgetContext context) {
  auto held = co_await context.enrollment_lock.lock();
  Vault& vault = context.vault;
  const SecretString token(co_await rt::run_blocking(
      context.blocking, [&vault] { return vault_get(vault, DEVICE_TOKEN).value_or(""); }));
  if (!token.view().empty()) {
    // The outcome does not matter: the device is forgotten locally whatever the server says.
    co_await rt::run_blocking(context.blocking, [&policy, &token, &context] {
      delete_device(policy, token.view(), context.api_target);
    });
  }
  (void)co_await context.helper.call(Request::tunnel_down());
  co_await rt::run_blocking(context.blocking, [&vault] { vault_clear(vault); });
  log_line("computador removido pelo usuário");
  context.wake.notify();
}

}  // namespace tavo
