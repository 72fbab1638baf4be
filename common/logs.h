// Log files: the client's app.log (rotated once past LOG_ROTATE_BYTES) and the line format that the
// helper's helper.log shares (the helper writes its log itself, in a folder only it may change).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 1000000;

// Appends "[<unix seconds>] <message>\n" to log_dir()/app.log; rotates to app.old.log first when
// app.log is larger than LOG_ROTATE_BYTES. Never fails: every error is swallowed.
void log_line(std::string_view message) noexcept;

// "[" + seconds + "] " + message + "\n"; negative seconds (a clock before 1970) give 0. Control
// characters of the message are escaped (\n, \r, \t, else \xHH): one message is one line.
[[nodiscard]] std::string format_log_line(std::int64_t unix_seconds, std::string_view message);

// The shared body of both logs, with the folder given: creates it, rotates `file` to `old_file`
// when `rotate_above` is non-zero and the file is larger, then appends one line. The size check and
// the rename happen under one process-wide lock, so concurrent callers rotate a generation once.
void append_log_line(const std::filesystem::path& dir, std::string_view file, std::string_view old_file,
                     std::uintmax_t rotate_above, std::string_view message) noexcept;

}  // namespace tavo
