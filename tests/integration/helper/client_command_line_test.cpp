// The real client program from a shell: the switches that start no window, the one line it prints
// without a screen, and "--check-helper" against a real helper, from the installed place and from a
// copy elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tavo/build_config.h"
#include "tests/support/installed_helper.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
};

Ran run_client(const fs::path& program, std::vector<std::string> args,
               std::map<std::string, std::optional<std::string>> env, const fs::path& dir) {
  args.insert(args.begin(), program.string());
  // Its own folders, so that nothing of a developer's client is read or written.
  env.try_emplace("LOCALAPPDATA", (dir / "local").string());
  env.try_emplace("APPDATA", (dir / "roaming").string());
  test::ChildProcess p(args, env, dir / "out");
  const auto status = p.wait_for(60s);
  return {status, p.out(), p.err()};
}

// A display number no X server holds now (neither its socket nor its lock file is there), taken at
// random from far above those that servers started with -displayfd pick, so that no parallel test's
// server answers for it.
std::string absent_display() {
  std::mt19937 pick(std::random_device{}());
  for (;;) {
    const auto n = std::to_string(std::uniform_int_distribution<int>(20000, 59999)(pick));
    if (!fs::exists("/tmp/.X11-unix/X" + n) && !fs::exists("/tmp/.X" + n + "-lock")) return ":" + n;
  }
}

TEST(ClientCommandLine, SwitchesAndAMissingScreen) {
  test::TempDir dir;
  const std::map<std::string, std::optional<std::string>> no_screen = {
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string out;
    std::string err;
  };
  const std::string version = "Varnel Tavo " + std::string(build::VERSION);
  const std::string display = absent_display();
  for (const auto& c : std::vector<Case>{
           {{"--version"}, no_screen, 0, version + "\n", ""},
           {{"--minimized"},
            no_screen,
            1,
            "",
            "Nenhuma tela disponível: o Varnel Tavo precisa de uma sessão gráfica (DISPLAY e WAYLAND_DISPLAY "
            "vazios).\n"},
           // A display that is named but not there: Qt gives up, the client says so and ends.
           {{},
            {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}},
            1,
            "",
            "Não foi possível abrir a tela (DISPLAY=" + display +
                "): o Varnel Tavo precisa de uma sessão gráfica.\n"}}) {
    const auto r = run_client(TAVO_CLIENT_BINARY, c.args, c.env, dir.path());
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const auto help = run_client(TAVO_CLIENT_BINARY, {"--help"}, no_screen, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(version + ": cliente de telefonia da empresa.\n")) << help.out;
  EXPECT_NE(help.out.find("--check-helper"), std::string::npos);
}

// The helper answers the client beside it, not the same program started from somewhere else.
TEST(ClientCommandLine, CheckHelperFromTheInstalledPlaceOnly) {
  test::InstalledHelper helper(TAVO_HELPER_BINARY, fs::path(TAVO_CLIENT_BINARY));
  ASSERT_TRUE(helper.start_and_wait());
  const std::map<std::string, std::optional<std::string>> env = {
      {"TAVO_HELPER_ENDPOINT_FOR_TEST", helper.endpoint()}, {"DISPLAY", std::nullopt}};
  const auto installed = run_client(helper.client(), {"--check-helper"}, env, helper.root());
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "pong\n");

  test::TempDir elsewhere;
  fs::copy_file(helper.client(), elsewhere.path() / "VarnelTavo");
  const auto copy = run_client(elsewhere.path() / "VarnelTavo", {"--check-helper"}, env, elsewhere.path());
  EXPECT_EQ(copy.status, 1);
  EXPECT_EQ(copy.out, "");
  EXPECT_TRUE(copy.err.starts_with(
      "O serviço auxiliar não atendeu este cliente (ele só atende o cliente instalado na sua pasta): "))
      << copy.err;
  EXPECT_NE(helper.log().find("chamador recusado"), std::string::npos) << helper.log();
  EXPECT_EQ(helper.stop(), 0);
}

}  // namespace
}  // namespace tavo
