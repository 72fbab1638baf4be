/*
 * Picks the client's command from its arguments, builds the version and help texts, and words the
 * errors for a missing or unusable display. The functions keep no state and print nothing: texts
 * come back as strings with their line ends. The environment is read through a function the caller
 * passes in. missing_display judges by variables alone, while display_failed_text describes a
 * display that could not be opened.
 */
#include "app/src/core/command_line.h"

#include <algorithm>

#include "app/src/core/autostart.h"
#include "app/src/core/state.h"

namespace tavo {
namespace {

// Matches a whole argument at any position, so "--help=1" is not "--help".
bool has(std::span<const std::string> args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

#ifndef _WIN32
bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }
#endif

}  // namespace

// The order of the checks is the precedence, not the order typed: "--version --help" gives Help.
// Unknown arguments are ignored and lead to Run.
ClientCommand client_command(std::span<const std::string> args) {
  if (has(args, "--help")) return ClientCommand::Help;
  if (has(args, "--version")) return ClientCommand::Version;
  if (has(args, "--check-helper")) return ClientCommand::CheckHelper;
  return ClientCommand::Run;
}

bool wants_toast_focus(std::span<const std::string> args) { return has(args, TOAST_FOCUS_ARGUMENT); }

std::string client_version_text() { return "Varnel Tavo " + std::string(CLIENT_VERSION) + "\n"; }

// The spaces after the inserted arguments are fixed in the literals, so a change in an argument's
// length needs its padding adjusted to keep the columns aligned.
std::string client_help_text() {
  return "Varnel Tavo " + std::string(CLIENT_VERSION) +
         ": cliente de telefonia da empresa.\n"
         "Uso: varnel-tavo [opção]\n"
         "  " +
         std::string(AUTOSTART_ARGUMENT) +
         "      começa na bandeja, sem mostrar a janela\n"
         "  --check-helper   pergunta ao serviço auxiliar se ele atende este cliente\n"
         "  " +
         std::string(TOAST_FOCUS_ARGUMENT) +
         "          com o programa aberto, leva o teclado ao aviso mais recente\n"
         "  --version        mostra a versão\n"
         "  --help           mostra esta ajuda\n";
}

std::optional<std::string> missing_display(
    const std::function<std::optional<std::string>(const char*)>& env) {
#ifdef _WIN32
  (void)env;
  return std::nullopt;
#else
  // One non-empty variable is enough; a variable set to an empty string counts as unset.
  if (set_and_not_empty(env("DISPLAY")) || set_and_not_empty(env("WAYLAND_DISPLAY")) ||
      set_and_not_empty(env("QT_QPA_PLATFORM")))
    return std::nullopt;
  return std::string(
      "Nenhuma tela disponível: o Varnel Tavo precisa de uma sessão gráfica (DISPLAY e WAYLAND_DISPLAY "
      "vazios).\n");
#endif
}

std::string display_failed_text(const std::function<std::optional<std::string>(const char*)>& env) {
  std::string named;
  // The first non-empty variable in this order is named: with WAYLAND_DISPLAY=wayland-0 and
  // DISPLAY=:0 the text shows "(WAYLAND_DISPLAY=wayland-0)". With none set, the parentheses are
  // left out.
  for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const std::string value = env(name).value_or("");
    if (!value.empty()) {
      named = std::string(name) + "=" + value;
      break;
    }
  }
  return "Não foi possível abrir a tela" + (named.empty() ? std::string() : " (" + named + ")") +
         ": o Varnel Tavo precisa de uma sessão gráfica.\n";
}

}  // namespace tavo
