// The machine's root store on Windows, through certutil.
#include "common/run_command.h"
#include "common/win_text.h"
#include "helper/src/ca.h"

namespace tavo::helper {

CommandOutcome root_store_add(const HelperContext&, const std::filesystem::path& ca_file) {
  return run_command("certutil", {"-addstore", "-f", "Root", narrow(ca_file.wstring())});
}

// certutil exits with 0 only when it found the certificate.
bool root_store_contains(const HelperContext&, std::string_view thumbprint) {
  return run_command("certutil", {"-store", "Root", std::string(thumbprint)}).success;
}

void root_store_remove(const HelperContext&, std::string_view thumbprint) {
  (void)run_command("certutil", {"-delstore", "Root", std::string(thumbprint)});
}

}  // namespace tavo::helper
