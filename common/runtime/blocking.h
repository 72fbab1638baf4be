// Running a blocking call (libcurl, libsecret, a name lookup) on the blocking pool from a task.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tavo::rt {

// Runs `work` on `pool` and resumes the awaiting task on its own executor with the result. The
// task's thread is free meanwhile. `work` must not throw: failures are values.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F work) {
  using Result = std::invoke_result_t<F&>;
  // Named, not written inside the co_await: GCC 12 destroys such a lambda twice.
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); };
  co_return co_await asio::co_spawn(std::move(pool), std::move(task), asio::use_awaitable);
}

}  // namespace tavo::rt
