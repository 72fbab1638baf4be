// The production helper context and the expected caller.
#include "helper/src/context.h"

#include "common/paths.h"

namespace tavo::helper {

HelperContext HelperContext::installed() {
  HelperContext c;
  c.data_dir = tavo::data_dir();
  c.self_path = own_executable_path();
  return c;
}

std::string expected_caller_path(const HelperContext& context) {
  if (context.self_path.empty() || !context.self_path.has_parent_path()) return std::string(CLIENT_EXE_NAME);
  return (context.exe_dir() / CLIENT_EXE_NAME).string();
}

}  // namespace tavo::helper
