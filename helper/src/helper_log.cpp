// helper.log: the client's line format and rotation rule, written through an opened private folder.
#include "helper/src/helper_log.h"

#include <chrono>
#include <mutex>

#include "common/logs.h"
#include "common/paths.h"
#include "helper/src/data_folder.h"

namespace tavo::helper {

void helper_log(std::string_view message) noexcept {
  // Connections and workers log at once; the size check and the rename must not interleave.
  static std::mutex mutex;
  try {
    const std::lock_guard lock(mutex);
    const auto folder = Folder::open_for_log(data_dir(), "logs", 0755);
    if (!folder) return;
    if (const auto size = folder->size("helper.log"); size && *size > LOG_ROTATE_BYTES)
      (void)folder->rename("helper.log", "helper.old.log");
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    (void)folder->append(
        "helper.log", format_log_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), message),
        0644);
  } catch (...) {
    // Logging must never take the caller down.
  }
}

}  // namespace tavo::helper
