// TaskMutex on a one-slot channel: sending fills the slot (lock), receiving empties it (unlock).
#include "common/runtime/task_mutex.h"

#include <asio/use_awaitable.hpp>

namespace tavo::rt {

asio::awaitable<TaskMutex::Guard> TaskMutex::lock() {
  const asio::error_code no_error;
  co_await slot_.async_send(no_error, 0, asio::use_awaitable);
  co_return Guard(this);
}

TaskMutex::Guard TaskMutex::try_lock() {
  if (slot_.try_send(asio::error_code{}, 0)) return Guard(this);
  return Guard();
}

void TaskMutex::unlock() {
  slot_.try_receive([](asio::error_code, int) {});
}

}  // namespace tavo::rt
