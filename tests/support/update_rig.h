// Test support: what the update commands run against (the run time, a pool for their blocking
// calls, a recording shell and helper link, the log, the end of the process) and the commands
// themselves. UpdateCommandsRig leaves the updater to the fixture; UpdateRig builds the real one
// with the configuration the fixture gives.
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <vector>

#include "app/src/update/update_commands.h"
#include "tests/support/recording_helper.h"
#include "tests/support/run_task.h"
#include "tests/support/update_shell.h"

namespace tavo::test {

class UpdateCommandsRig {
 public:
  using MakeUpdater = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

  virtual ~UpdateCommandsRig() { stop_pool(); }
  UpdateCommandsRig() = default;
  UpdateCommandsRig(const UpdateCommandsRig&) = delete;
  UpdateCommandsRig& operator=(const UpdateCommandsRig&) = delete;

  // How each command builds its updater; taken once per deps().
  [[nodiscard]] virtual MakeUpdater updater_factory() = 0;

  UpdateDeps deps() {
    return UpdateDeps{.shared = shared,
                      .shell = shell,
                      .helper = helper,
                      .blocking = blocking,
                      .make_updater = updater_factory(),
                      .log = [this](std::string_view line) { logs.emplace_back(line); },
                      .end_process =
                          [this] {
                            ++ended;
                            return can_end;
                          }};
  }
  json::Value check() {
    auto d = deps();
    return run_task(io, update_check(d));
  }
  CommandResult install() {
    auto d = deps();
    return run_task(io, update_install(d));
  }
  // Before the fixture's folders go: nothing of a command may still run in the pool then.
  void stop_pool() {
    pool.stop();
    pool.join();
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  SharedState shared{Policy::defaults(), io.get_executor()};
  UpdateShell shell;
  RecordingHelperLink helper;
  std::vector<std::string> logs;
  int ended = 0;
  // false: the process cannot end once the installer runs, and the client restarts itself.
  bool can_end = true;
  // Where the updater's blocking calls run.
  asio::any_io_executor blocking = pool.get_executor();
};

class UpdateRig : public UpdateCommandsRig {
 public:
  [[nodiscard]] virtual UpdaterConfig config() = 0;

  MakeUpdater updater_factory() final {
    return [c = config()] { return build_updater(c); };
  }
};

}  // namespace tavo::test
