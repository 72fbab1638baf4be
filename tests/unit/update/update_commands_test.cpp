// update_check and update_install over a scripted updater: stages, percentages, log lines, the
// tunnel request and the failures.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/src/update/update_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/update_rig.h"

namespace tavo {
namespace {

TEST(ProgressRule, PercentagesSentOncePerWholePercent) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<int> sent;
  };
  const Case cases[] = {
      {"10 bytes in one chunk", {10}, 10, {100}},
      {"10 bytes one by one", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 10, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"no length", {5, 5, 5}, std::nullopt, {}},
      {"half a percent, then one, then all", {1, 1, 198}, 200, {1, 100}},
      {"more than announced", {8, 8}, 10, {80, 100}},
      {"zero total counts as one", {3}, 0, {100}},
      {"a whole percent only at the third byte", {1, 1, 1}, 300, {1}},
  };
  for (const auto& c : cases) {
    ProgressRule rule;
    std::vector<int> sent;
    for (auto length : c.chunks)
      if (auto p = rule.on_chunk(length, c.total)) sent.push_back(*p);
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

struct Script {
  std::expected<void, std::string> build{};
  std::expected<std::optional<Release>, std::string> check{};
  std::vector<std::uint64_t> chunks{};
  std::optional<std::uint64_t> total{};
  std::expected<void, std::string> download{};
  std::expected<void, std::string> verify{};
  std::expected<void, std::string> install{};
};

class ScriptedUpdater final : public Updater {
 public:
  ScriptedUpdater(const Script& script, std::vector<std::string>& calls, std::filesystem::path dir)
      : script_(script), calls_(calls), dir_(std::move(dir)) {}
  std::expected<std::optional<Release>, std::string> check() override {
    calls_.push_back("check");
    return script_.check;
  }
  std::expected<std::unique_ptr<Package>, std::string> download(const Release& r,
                                                                const ChunkProgress& progress) override {
    calls_.push_back("download");
    for (auto c : script_.chunks) progress(c, script_.total);
    if (!script_.download) return std::unexpected(script_.download.error());
    return std::make_unique<Package>(dir_ / "partial", r.version);
  }
  std::expected<void, std::string> verify(Package&, const Release&) override {
    calls_.push_back("verify");
    return script_.verify;
  }
  std::expected<void, std::string> install(const Package&) override {
    calls_.push_back("install");
    return script_.install;
  }

 private:
  const Script& script_;
  std::vector<std::string>& calls_;
  std::filesystem::path dir_;
};

Release offered(const char* mandatory = "") {
  auto body =
      std::string(R"({"version":"1.3.0","notes":"Novidades","url":"https://u/p","signature":"c2ln")") +
      mandatory + "}";
  return *parse_release(body, "linux-x86_64");
}

class UpdateCommands : public ::testing::Test, protected test::UpdateCommandsRig {
 protected:
  // One thread: the scripted updater runs in turn with the commands.
  UpdateCommands() { blocking = io.get_executor(); }

  MakeUpdater updater_factory() override {
    return [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
      if (!script.build) return std::unexpected(script.build.error());
      return std::make_unique<ScriptedUpdater>(script, calls, dir.path());
    };
  }
  bool woken() { return shared.wake.try_consume(); }

  std::vector<std::string> calls;
  Script script;
  test::TempDir dir;
};

TEST_F(UpdateCommands, Check_Outcomes) {
  struct Case {
    const char* name;
    std::expected<void, std::string> build;
    std::expected<std::optional<Release>, std::string> check;
    const char* expected;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"no newer version",
       {},
       std::optional<Release>{},
       R"({"available":false,"current":"1.2.5","version":"","notes":"","mandatory":false,"error":""})",
       {}},
      {"offered",
       {},
       std::optional<Release>(offered()),
       R"({"available":true,"current":"1.2.5","version":"1.3.0","notes":"Novidades","mandatory":false,"error":""})",
       {}},
      {"mandatory",
       {},
       std::optional<Release>(offered(R"(,"mandatory":true)")),
       R"({"available":true,"current":"1.2.5","version":"1.3.0","notes":"Novidades","mandatory":true,"error":""})",
       {}},
      {"mandatory as text",
       {},
       std::optional<Release>(offered(R"(,"mandatory":"true")")),
       R"({"available":true,"current":"1.2.5","version":"1.3.0","notes":"Novidades","mandatory":false,"error":""})",
       {}},
      {"updater not built",
       std::unexpected("chave pública de atualização inválida"),
       std::optional<Release>{},
       R"({"available":false,"current":"1.2.5","version":"","notes":"","mandatory":false,"error":"chave pública de atualização inválida"})",
       {}},
      {"check failed",
       {},
       std::unexpected("versão inválida no documento de versão: 1.3"),
       R"({"available":false,"current":"1.2.5","version":"","notes":"","mandatory":false,"error":"versão inválida no documento de versão: 1.3"})",
       {"atualização: consulta falhou: versão inválida no documento de versão: 1.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    script.build = c.build;
    script.check = c.check;
    EXPECT_EQ(json::write_compact(check()), c.expected);
    EXPECT_EQ(logs, c.logs);
    EXPECT_TRUE(shell.events().empty());
  }
}

TEST_F(UpdateCommands, Install_TenBytesInOneChunk_RunsToTheInstaller) {
  script.check = std::optional<Release>(offered());
  script.chunks = {10};
  script.total = 10;
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(shell.progress_with_messages(), (std::vector<std::string>{
                                                "baixando 0 Baixando a versão 1.3.0…",
                                                "baixando 100 Baixando a atualização… 100%",
                                                "parando 100 Parando o túnel e os serviços para atualizar…",
                                                "instalando 100 Instalando… o Varnel Tavo reabre sozinho.",
                                            }));
  ASSERT_EQ(shell.scripts().size(), 4u);
  EXPECT_EQ(
      shell.scripts()[1],
      R"(window.onTavoUpdate&&window.onTavoUpdate({"stage":"baixando","percent":100,"message":"Baixando a atualização… 100%"}))");
  EXPECT_EQ(calls, (std::vector<std::string>{"check", "download", "verify", "install"}));
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_EQ(helper.requests()[0], Request::tunnel_down());
  EXPECT_EQ(logs, (std::vector<std::string>{"atualização: instalando a versão 1.3.0",
                                            "atualização: iniciando o instalador da versão 1.3.0"}));
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(shell.restarts(), 0);
  EXPECT_FALSE(woken());
}

TEST_F(UpdateCommands, Install_WithoutLength_OnlyTheFirstDownloadMessage) {
  script.check = std::optional<Release>(offered());
  script.chunks = {4, 4, 4};
  ASSERT_TRUE(install());
  auto progress = shell.progress_with_messages();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], "baixando 0 Baixando a versão 1.3.0…");
  EXPECT_EQ(progress[1], "parando 100 Parando o túnel e os serviços para atualizar…");
}

TEST_F(UpdateCommands, Install_Failures) {
  struct Case {
    const char* name;
    Script script;
    const char* error;
    std::vector<std::string> progress;
    std::vector<std::string> logs;
    bool tunnel_stopped;
    bool woken;
  };
  const Release r = offered();
  const Case cases[] = {
      {"updater not built", {.build = std::unexpected("chave ruim")}, "chave ruim", {}, {}, false, false},
      {"check failed",
       {.check = std::unexpected("servidor de atualização respondeu HTTP 404")},
       "servidor de atualização respondeu HTTP 404",
       {},
       {},
       false,
       false},
      {"nothing newer",
       {.check = std::optional<Release>{}},
       "Não há atualização disponível.",
       {},
       {},
       false,
       false},
      {"download failed",
       {.check = std::optional<Release>(r),
        .download = std::unexpected("falha ao baixar a atualização: HTTP 404")},
       "falha ao baixar a atualização: HTTP 404",
       {"baixando 0 Baixando a versão 1.3.0…",
        "erro 0 Não foi possível atualizar: falha ao baixar a atualização: HTTP 404"},
       {"atualização: instalando a versão 1.3.0",
        "atualização falhou ao baixar/conferir: falha ao baixar a atualização: HTTP 404"},
       false,
       true},
      {"signature does not match",
       {.check = std::optional<Release>(r),
        .verify = std::unexpected("assinatura da atualização inválida (assinada com outra chave)")},
       "assinatura da atualização inválida (assinada com outra chave)",
       {"baixando 0 Baixando a versão 1.3.0…",
        "erro 0 Não foi possível atualizar: assinatura da atualização inválida (assinada com outra chave)"},
       {"atualização: instalando a versão 1.3.0",
        "atualização falhou ao baixar/conferir: assinatura da atualização inválida (assinada com outra "
        "chave)"},
       false,
       true},
      {"installer does not start",
       {.check = std::optional<Release>(r), .install = std::unexpected("Permission denied")},
       "Permission denied",
       {"baixando 0 Baixando a versão 1.3.0…", "parando 100 Parando o túnel e os serviços para atualizar…",
        "instalando 100 Instalando… o Varnel Tavo reabre sozinho.",
        "erro 0 Não foi possível iniciar o instalador: Permission denied"},
       {"atualização: instalando a versão 1.3.0", "atualização: iniciando o instalador da versão 1.3.0",
        "atualização falhou ao iniciar o instalador: Permission denied"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests_before = helper.requests().size();
    shell.clear_events();
    logs.clear();
    script = c.script;
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(shell.progress_with_messages(), c.progress);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(helper.requests().size() > requests_before, c.tunnel_stopped);
    EXPECT_EQ(woken(), c.woken);
    EXPECT_EQ(ended, 0);
  }
}

TEST_F(UpdateCommands, Install_ProcessCannotEnd_RestartsThroughTheShell) {
  script.check = std::optional<Release>(offered());
  can_end = false;
  ASSERT_TRUE(install());
  EXPECT_EQ(shell.progress_with_messages().back(), "instalando 100 Reiniciando…");
  EXPECT_EQ(shell.restarts(), 1);
}

}  // namespace
}  // namespace tavo
