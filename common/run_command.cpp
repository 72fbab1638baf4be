// The platform-independent half of run_command: how the captured bytes become one text.
#include "common/run_command.h"

#include "common/text.h"

namespace tavo {

std::string command_output(std::string_view out, std::string_view err) {
  std::string joined = text::from_utf8_lossy(out);
  joined += text::from_utf8_lossy(err);
  return std::string(text::cut_code_points(text::trim(joined), COMMAND_OUTPUT_LIMIT));
}

CommandOutcome timed_out_outcome(std::string_view program, std::chrono::milliseconds time_limit,
                                 std::string_view out, std::string_view err) {
  const auto ms = time_limit.count();
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  std::string message = text::from_utf8_lossy(program) + " não terminou em " + limit + ": interrompido";
  const std::string printed = command_output(out, err);
  const std::size_t used = text::code_point_count(message) + 3;  // " (" and ")"
  if (!printed.empty() && used < COMMAND_OUTPUT_LIMIT)
    message += " (" + std::string(text::cut_code_points(printed, COMMAND_OUTPUT_LIMIT - used)) + ")";
  return {false, std::string(text::cut_code_points(message, COMMAND_OUTPUT_LIMIT)), true};
}

}  // namespace tavo
