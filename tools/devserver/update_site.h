// The update server on the cloud host: the release document and packages signed at start-up with the
// build's development key by the minisign tool, and the switches that make them go wrong.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/devserver/company.h"

namespace tavo::devserver {

struct UpdateOptions {
  std::string secret_key;          // minisign secret key (unencrypted) that signs the packages
  std::uint64_t package_size = 0;  // 0: just the installer; else padded to this many bytes
  // The .deb that the Linux installer carries; empty: a small demonstration package of its own name
  // (varnel-tavo-demo-atualizacao), harmless where the installer really installs it.
  std::filesystem::path linux_package;
  // The Windows installer offered to Windows clients; empty: they are offered the Linux one.
  std::filesystem::path windows_package;
};

class UpdateSite;

// Prepares and signs the packages; fails when the minisign tool does.
[[nodiscard]] std::expected<std::shared_ptr<UpdateSite>, std::string> make_update_site(
    const UpdateOptions& options);

// GET /api/updates/<os>/latest.json and /api/updates/pkg/<name> on the cloud host.
void mount_update_site(httplib::Server& server, const std::shared_ptr<UpdateSite>& site, const Sites& sites);
// POST /_control/update with any of {"version","notes","pub_date","mandatory","package" (good | other-key |
// tampered | old-format),"content_length",
// "delivery","package_status","document_status","redirect"}; {"reset":true} first restores the defaults.
void mount_update_control(httplib::Server& control, const std::shared_ptr<UpdateSite>& site);

}  // namespace tavo::devserver
