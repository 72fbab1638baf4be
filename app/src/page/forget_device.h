// The page command forget_device: the server, the helper and the vault, in that order, under the
// enrollment lock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/src/core/policy.h"
#include "app/src/http/http_client.h"
#include "common/runtime/notifier.h"
#include "common/runtime/task_mutex.h"

namespace tavo {

class Vault;
class HelperLink;

// What forget_device works with; the vault and the server call block, so they run on `blocking`.
// The referenced objects, and the policy, outlive the task. Inside a coroutine, build it as a named
// variable first: GCC 12 destroys a braced temporary written inside a co_await expression twice.
struct ForgetContext {
  Vault& vault;
  HelperLink& helper;
  rt::Notifier& wake;
  asio::any_io_executor blocking;
  // Held for the whole removal: an enrollment neither starts in its middle nor is wiped by it.
  rt::TaskMutex& enrollment_lock;
  ApiTarget api_target{};
};

// Page command body: tells the server to forget the device (when there is a token), asks the
// helper to take the tunnel down, empties the vault, logs and wakes the supervisor, all under the
// enrollment lock. Neither the server nor the helper can stop the local removal.
asio::awaitable<void> forget_device(const Policy& policy, ForgetContext context);

}  // namespace tavo
