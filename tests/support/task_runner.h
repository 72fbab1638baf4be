// Test support: a run time (one loop thread) and a blocking pool, and running one task to its end.
#pragma once

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace tavo::test {

class TaskRunner {
 public:
  TaskRunner() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TaskRunner() {
    guard_.reset();
    io_.stop();
    thread_.join();
    pool_.join();
  }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking() { return pool_.get_executor(); }

  // Runs the task on the loop and waits for its result on the calling thread.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  asio::thread_pool pool_{2};
};

}  // namespace tavo::test
