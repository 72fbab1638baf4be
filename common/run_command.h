// Runs an outside program without a console window and collects what it printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo {

inline constexpr std::size_t COMMAND_OUTPUT_LIMIT = 400;

struct CommandOutcome {
  bool success = false;  // started and exited with code 0
  std::string output;    // stdout then stderr, lossy UTF-8, trimmed, first 400 code points;
                         // or the start error when the program could not be started
};

// Blocks until the program ends: call it from a worker thread, never from the UI thread or a
// coroutine of the run time. A program named without a path is looked up on PATH.
[[nodiscard]] CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args);

// The output rule on its own: decode, join, trim, cut.
[[nodiscard]] std::string command_output(std::string_view out, std::string_view err);

}  // namespace tavo
