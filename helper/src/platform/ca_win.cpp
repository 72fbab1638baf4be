// The machine's root store on Windows, through certutil (local work of seconds at most: the default
// time limit).
#include "common/run_command.h"
#include "common/win_text.h"
#include "helper/src/ca.h"
#include "helper/src/data_folder.h"

namespace tavo::helper {

// certutil reads a file: the PEM goes into the helper's own data folder first.
CommandOutcome root_store_add(const HelperContext& context, std::string_view pem) {
  const auto folder = Folder::open_private(context.data_dir, "", 0755);
  if (!folder || !folder->write_file(CA_FILE_NAME, pem, 0644))
    return {false, "não foi possível gravar a CA em " + narrow(context.data_dir.wstring())};
  return run_command("certutil",
                     {"-addstore", "-f", "Root", narrow((folder->path() / CA_FILE_NAME).wstring())},
                     context.tool_limit(COMMAND_TIME_LIMIT));
}

// certutil exits with 0 only when it found the certificate.
bool root_store_contains(const HelperContext& context, std::string_view thumbprint) {
  return run_command("certutil", {"-store", "Root", std::string(thumbprint)},
                     context.tool_limit(COMMAND_TIME_LIMIT))
      .success;
}

void root_store_remove(const HelperContext& context, std::string_view thumbprint) {
  (void)run_command("certutil", {"-delstore", "Root", std::string(thumbprint)},
                    context.tool_limit(COMMAND_TIME_LIMIT));
}

}  // namespace tavo::helper
