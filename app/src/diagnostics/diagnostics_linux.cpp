// Diagnostics on Linux: the texts name "the system".
#include "app/src/diagnostics/diagnostics.h"

namespace tavo {

std::string_view ca_installed_detail() { return "Instalado no sistema."; }
std::string_view clock_advice() { return "Acerte o relógio do sistema."; }

}  // namespace tavo
