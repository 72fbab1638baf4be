// The company tunnel: the strict check of a WireGuard configuration and the three operations.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/helper_protocol.h"
#include "helper/src/context.h"

namespace tavo::helper {

inline constexpr std::string_view TUNNEL_NAME = "VarnelTavo";
inline constexpr std::size_t TUNNEL_CONFIG_MAX_BYTES = 2048;
// The data folder's subfolder of the tunnel's configuration, readable by the system and
// administrators only.
inline constexpr std::string_view TUNNEL_FOLDER = "tunnel";

// What a configuration may route and where its address must lie (deployment values).
struct TunnelRules {
  std::array<std::string_view, 3> allowed_routes = build::ALLOWED_ROUTES;
  // The first three dotted parts of the third route ("10.77.0" for "10.77.0.1/32").
  [[nodiscard]] std::string_view network_prefix() const;
};

// None when the text is acceptable, else the reason of the refusal.
[[nodiscard]] std::optional<std::string> validate_tunnel_config(std::string_view text,
                                                                const TunnelRules& rules = {});

// 44 characters ending in "=" that decode as standard base64 to exactly 32 bytes.
[[nodiscard]] bool valid_key(std::string_view text);

[[nodiscard]] std::filesystem::path tunnel_dir(const HelperContext& context);
[[nodiscard]] std::filesystem::path tunnel_conf_path(const HelperContext& context);

// The OS half of tunnel_up (one backend per OS): replaces any tunnel with `checked`, a
// configuration that tunnel_up has already validated. Nothing else may call it.
[[nodiscard]] Response platform_tunnel_up(std::string_view checked, const HelperContext& context);
using TunnelUpBackend = std::function<Response(std::string_view checked, const HelperContext& context)>;

// The operations behind tunnel_up, tunnel_down and tunnel_status. They block: run them on the
// worker pool. tunnel_up refuses what validate_tunnel_config refuses before any backend sees it:
// that check is the boundary that must hold for every caller, whatever the OS.
[[nodiscard]] Response tunnel_up(std::string_view config, const HelperContext& context,
                                 const TunnelUpBackend& backend = platform_tunnel_up);
[[nodiscard]] Response tunnel_down(const HelperContext& context);
[[nodiscard]] Response tunnel_status(const HelperContext& context);

// The reply text when the WireGuard program is missing.
extern const std::string_view WIREGUARD_MISSING;

}  // namespace tavo::helper
