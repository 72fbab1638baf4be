// The helper's log: data_dir()/logs/helper.log, rotated to helper.old.log like the client's log.
#pragma once

#include <string_view>

namespace tavo::helper {

// Appends "[<unix seconds>] <message>\n". Written only into a logs folder that no other user can
// change, never through a symbolic link; a log past LOG_ROTATE_BYTES becomes helper.old.log first.
// Never fails: every error is swallowed.
void helper_log(std::string_view message) noexcept;

}  // namespace tavo::helper
