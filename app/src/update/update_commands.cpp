// update_check and update_install: drive the updater and tell the pages how far it got.
#include "app/src/update/update_commands.h"

#include <algorithm>

#include "common/runtime/blocking.h"

namespace tavo {
namespace {

using BuildResult = std::expected<std::unique_ptr<Updater>, std::string>;
using CheckResult = std::expected<std::optional<Release>, std::string>;

// Runs the update check and installation as coroutines, with the blocking updater calls handed to
// a pool. A check reports its outcome, errors included, in one record; an installation returns an
// error to its caller and also sends progress to the pages. Installation goes through check,
// download, verification, tunnel shutdown and installer start in that order, so nothing is stopped
// until a verified package is at hand. The updater and package live in the coroutine's frame,
// which keeps them valid while pool work refers to them.
json::Value check_record() {
  json::Value r = json::Value::object();
  r["available"] = false;
  r["current"] = std::string(CLIENT_VERSION);
  r["version"] = "";
  r["notes"] = "";
  r["mandatory"] = false;
  r["error"] = "";
  return r;
}

}  // namespace

// Returns a value only when the whole percentage changes, which keeps many small chunks from
// flooding the pages. With a total of 2000, 500 received bytes give 25, and 10 more still give 25
// and so nothing.
std::optional<int> ProgressRule::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  received_ += length;
  int percent = 0;
  if (total) {
    // A total of zero would divide by zero, so it counts as 1; the cap at 100 covers a server that
    // sends more than it announced. Without a total the percentage stays 0.
    const std::uint64_t whole = std::max<std::uint64_t>(*total, 1);
    percent = static_cast<int>(std::min<std::uint64_t>(100, received_ * 100 / whole));
  }
  if (percent == last_sent_) return std::nullopt;
  last_sent_ = percent;
  return percent;
}

void emit_progress(ShellPort& shell, std::string_view stage, int percent, std::string_view message) {
  json::Value progress = json::Value::object();
  progress["stage"] = std::string(stage);
  progress["percent"] = percent;
  progress["message"] = std::string(message);
  shell.post_to_main_window("window.onTavoUpdate&&window.onTavoUpdate(" + json::write_compact(progress) +
                            ")");
  shell.emit(std::string(UPDATE_EVENT), std::move(progress));
}

asio::awaitable<json::Value> update_check(UpdateDeps& deps) {
  json::Value record = check_record();
  auto make = deps.make_updater;
  BuildResult built = co_await rt::run_blocking(deps.blocking, [&make] { return make(); });
  if (!built) {
    record["error"] = built.error();
    co_return record;
  }
  std::unique_ptr<Updater> updater = std::move(*built);
  CheckResult checked = co_await rt::run_blocking(deps.blocking, [&updater] { return updater->check(); });
  if (!checked) {
    deps.log("atualização: consulta falhou: " + checked.error());
    record["error"] = checked.error();
    co_return record;
  }
  const std::optional<Release>& offered = *checked;
  if (!offered) co_return record;
  const Release& release = *offered;
  record["available"] = true;
  record["version"] = release.version;
  record["notes"] = release.notes;
  record["mandatory"] = release_is_mandatory(release);
  co_return record;
}

asio::awaitable<CommandResult> update_install(UpdateDeps& deps) {
  auto make = deps.make_updater;
  BuildResult built = co_await rt::run_blocking(deps.blocking, [&make] { return make(); });
  if (!built) co_return std::unexpected(built.error());
  std::unique_ptr<Updater> updater = std::move(*built);
  CheckResult checked = co_await rt::run_blocking(deps.blocking, [&updater] { return updater->check(); });
  if (!checked) co_return std::unexpected(checked.error());
  std::optional<Release>& offered = *checked;
  if (!offered) co_return std::unexpected(std::string(NO_UPDATE_AVAILABLE));
  const Release release = std::move(*offered);

  deps.log("atualização: instalando a versão " + release.version);
  emit_progress(deps.shell, "baixando", 0, "Baixando a versão " + release.version + "…");

  // Download and verification on the blocking pool; the progress goes out from there (the shell's
  // requests may be made from any thread). The package is removed with its last owner unless it
  // was verified. Lambdas handed to run_blocking capture references only: GCC 12 destroys owning
  // captures of a temporary inside co_await twice.
  ShellPort* shell = &deps.shell;
  using Fetched = std::expected<std::unique_ptr<Package>, std::string>;
  auto fetch = [&updater, &release, shell]() -> Fetched {
    ProgressRule rule;
    auto package = updater->download(release, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      if (auto percent = rule.on_chunk(length, total))
        emit_progress(*shell, "baixando", *percent,
                      "Baixando a atualização… " + std::to_string(*percent) + "%");
    });
    if (!package) return std::unexpected(package.error());
    if (auto verified = updater->verify(**package, release); !verified)
      return std::unexpected(verified.error());
    return std::move(*package);
  };
  Fetched fetched = co_await rt::run_blocking(deps.blocking, std::move(fetch));
  if (!fetched) {
    deps.log("atualização falhou ao baixar/conferir: " + fetched.error());
    deps.shared.wake.notify();
    emit_progress(deps.shell, "erro", 0, "Não foi possível atualizar: " + fetched.error());
    co_return std::unexpected(fetched.error());
  }
  const std::unique_ptr<Package> package = std::move(*fetched);

  emit_progress(deps.shell, "parando", 100, "Parando o túnel e os serviços para atualizar…");
  // The installer replaces the files the tunnel service uses; its answer does not matter.
  Request tunnel_down = Request::tunnel_down();
  (void)co_await deps.helper.call(std::move(tunnel_down));

  emit_progress(deps.shell, "instalando", 100, "Instalando… o Varnel Tavo reabre sozinho.");
  deps.log("atualização: iniciando o instalador da versão " + release.version);
  using Started = std::expected<void, std::string>;
  Started started =
      co_await rt::run_blocking(deps.blocking, [&updater, &package] { return updater->install(*package); });
  if (!started) {
    deps.log("atualização falhou ao iniciar o instalador: " + started.error());
    deps.shared.wake.notify();
    emit_progress(deps.shell, "erro", 0, "Não foi possível iniciar o instalador: " + started.error());
    co_return std::unexpected(started.error());
  }
  if (!deps.end_process || !deps.end_process()) {
    emit_progress(deps.shell, "instalando", 100, "Reiniciando…");
    deps.shell.restart();
  }
  co_return json::Value(nullptr);
}

void register_update_commands(Dispatcher& dispatcher, UpdateDeps deps) {
  auto shared_deps = std::make_shared<UpdateDeps>(std::move(deps));
  dispatcher.set_task_body("update_check",
                           [shared_deps](Caller, json::Value) -> asio::awaitable<CommandResult> {
                             co_return co_await update_check(*shared_deps);
                           });
  dispatcher.set_task_body("update_install",
                           [shared_deps](Caller, json::Value) -> asio::awaitable<CommandResult> {
                             co_return co_await update_install(*shared_deps);
                           });
}

}  // namespace tavo
