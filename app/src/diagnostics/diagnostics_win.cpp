// Diagnostics on Windows: the texts that name the system. The microphone consent store reader
// (microphone_consent_value) lives with the Windows registry code.
#include "app/src/diagnostics/diagnostics.h"

namespace tavo {

std::string_view ca_installed_detail() { return "Instalado no Windows."; }
std::string_view clock_advice() { return "Acerte o relógio do Windows."; }

}  // namespace tavo
