// Diagnostics on Windows: the texts that name the system (the consent store is read in mic_consent).
#include "app/src/diagnostics/diagnostics.h"

namespace tavo {

std::string_view ca_installed_detail() { return "Instalado no Windows."; }
std::string_view clock_advice() { return "Acerte o relógio do Windows."; }

}  // namespace tavo
