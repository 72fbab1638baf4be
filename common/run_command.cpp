// The platform-independent half of run_command: how the captured bytes become one text.
#include "common/run_command.h"

#include "common/text.h"

namespace tavo {

std::string command_output(std::string_view out, std::string_view err) {
  std::string joined = text::from_utf8_lossy(out);
  joined += text::from_utf8_lossy(err);
  return std::string(text::cut_code_points(text::trim(joined), COMMAND_OUTPUT_LIMIT));
}

}  // namespace tavo
