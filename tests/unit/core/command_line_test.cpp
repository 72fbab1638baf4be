// The client's command line and the screen check made before Qt starts.
#include <gtest/gtest.h>

#include <map>

#include "app/src/core/command_line.h"

namespace tavo {
namespace {

// Checks what the client decides from its arguments and environment before any window exists: the
// switches select one ClientCommand, falling back to Run, and the display variables decide whether
// a one-line message is returned. Switches match whole and case-sensitively, so "--Version" and
// "-v" still run the client, and "--version" followed by "--help" gives Help.
TEST(ClientCommandLine, SwitchesChooseWhatToDo) {
  struct Case {
    std::vector<std::string> args;
    ClientCommand command;
  };
  for (const auto& c : {Case{{}, ClientCommand::Run}, Case{{"--minimized"}, ClientCommand::Run},
                        Case{{"--version"}, ClientCommand::Version},
                        Case{{"--minimized", "--version"}, ClientCommand::Version},
                        Case{{"--version", "--help"}, ClientCommand::Help},
                        Case{{"--check-helper"}, ClientCommand::CheckHelper},
                        Case{{"--check-helper", "--version"}, ClientCommand::Version},
                        Case{{"--Version"}, ClientCommand::Run}, Case{{"-v"}, ClientCommand::Run}})
    EXPECT_EQ(client_command(c.args), c.command) << ::testing::PrintToString(c.args);
  EXPECT_TRUE(wants_toast_focus(std::vector<std::string>{"--minimized", "--aviso"}));
  // "--avisos" shows that the match is on the whole argument, not on a prefix.
  EXPECT_FALSE(wants_toast_focus(std::vector<std::string>{"--avisos"}));
  EXPECT_EQ(client_command(std::vector<std::string>{"--aviso"}), ClientCommand::Run);
}

#ifndef _WIN32
TEST(ClientCommandLine, NoScreenIsToldInOneLine) {
  using Env = std::map<std::string, std::string>;
  // Stands in for the environment: a name not in the map gives nullopt, which keeps an unset
  // variable distinct from an empty one.
  const auto check = [](const Env& vars) {
    return missing_display([&](const char* name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    });
  };
  const std::string line =
      "Nenhuma tela disponível: o Varnel Tavo precisa de uma sessão gráfica (DISPLAY e WAYLAND_DISPLAY "
      "vazios).\n";
  EXPECT_EQ(check({}), line);
  // Empty variables count as unset, so both give the same message.
  EXPECT_EQ(check({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}), line);
  EXPECT_EQ(check({{"DISPLAY", ":0"}}), std::nullopt);
  EXPECT_EQ(check({{"WAYLAND_DISPLAY", "wayland-0"}}), std::nullopt);
  // A chosen Qt platform is enough by itself, since "offscreen" needs no display.
  EXPECT_EQ(check({{"QT_QPA_PLATFORM", "offscreen"}}), std::nullopt);

  // Here a display is named but could not be opened, so the text quotes its value, ":77", to show
  // which one failed.
  EXPECT_EQ(display_failed_text([](const char* name) -> std::optional<std::string> {
              return std::string_view(name) == "DISPLAY" ? std::optional<std::string>(":77") : std::nullopt;
            }),
            "Não foi possível abrir a tela (DISPLAY=:77): o Varnel Tavo precisa de uma sessão gráfica.\n");
}
#endif

}  // namespace
}  // namespace tavo
