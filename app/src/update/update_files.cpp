// The updater's private files on every platform: random names tried until one is free.
#include <random>
#include <string>

#include "app/src/update/updater.h"
#include "common/path_text.h"

namespace tavo {

std::expected<std::filesystem::path, std::string> create_private_file(const std::filesystem::path& dir,
                                                                      std::string_view prefix) {
  const std::string failed = "não foi possível criar o arquivo da atualização em " + path_text(dir);
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path =
        dir / (std::string(prefix) + std::to_string(random()) + std::string(private_file_suffix()));
    auto created = create_new_private_file(path);
    if (created) return path;
    if (!created.error().name_taken) {
      const std::string& reason = created.error().reason;
      return std::unexpected(reason.empty() ? failed : failed + ": " + reason);
    }
  }
  return std::unexpected(failed);
}

}  // namespace tavo
