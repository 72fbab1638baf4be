// Runs an outside program without a console window and collects what it printed, within a time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

inline constexpr std::size_t COMMAND_OUTPUT_LIMIT = 400;

// The limit of a call that names none: long enough for the real work of any system tool the
// helper runs (wg-quick with wireguard-go, update-ca-certificates, netsh take seconds).
// With COMMAND_KILL_GRACE after it, a hung tool is reported before the 45 s a client waits for the
// helper's reply, so the client hears what hung instead of giving up on its own.
inline constexpr std::chrono::milliseconds COMMAND_TIME_LIMIT = std::chrono::seconds(30);
// Linux: between asking a tool that outlived its limit to end (SIGTERM, so that wg-quick can undo
// what it began) and killing what is left of it.
inline constexpr std::chrono::milliseconds COMMAND_KILL_GRACE = std::chrono::seconds(1);

struct CommandOutcome {
  bool success = false;    // started and exited with code 0
  std::string output;      // stdout then stderr, lossy UTF-8, trimmed, first 400 code points;
                           // or the start error when the program could not be started; or, when it
                           // timed out, that error and then in parentheses what it printed so far
  bool timed_out = false;  // killed at its time limit
};

// Blocks until the program ends, and at most `time_limit` (plus COMMAND_KILL_GRACE): a program
// still running then is killed, with everything it started (Linux: its process group; Windows: its
// job), and reported as timed out. Call it from a worker thread, never from the UI thread or a
// coroutine of the run time. A program named without a path is looked up on PATH on Linux; on
// Windows it is the system's own tool in the system folder (GetSystemDirectoryW), never one in the
// current folder, beside this program or on PATH.
[[nodiscard]] CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds time_limit = COMMAND_TIME_LIMIT);

// The output rule on its own: decode, join, trim, cut.
[[nodiscard]] std::string command_output(std::string_view out, std::string_view err);

// The outcome of a program killed at `time_limit` that had printed `out` and `err` by then:
// "<program> não terminou em N s: interrompido", then what it printed, within the same 400 code points.
[[nodiscard]] CommandOutcome timed_out_outcome(std::string_view program, std::chrono::milliseconds time_limit,
                                               std::string_view out, std::string_view err);

}  // namespace tavo
