// Tunnel bring-up: the WireGuard configuration text from the device's secrets and the server's
// configuration, the choice of the peer endpoint, and the tunnel_up request to the helper.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/src/connection/api.h"
#include "app/src/core/policy.h"
#include "common/runtime/task_mutex.h"

namespace tavo {

class Vault;
class HelperLink;

inline constexpr std::string_view TUNNEL_NOT_ENROLLED = "computador não matriculado";
inline constexpr std::string_view TUNNEL_KEY_MISSING = "chave do dispositivo ausente";
inline constexpr std::string_view TUNNEL_REVOKED = "revogado";
inline constexpr std::string_view TUNNEL_CONFIG_UNAVAILABLE =
    "configuração do túnel indisponível (conecte-se uma vez à rede da empresa)";

// "não foi possível resolver o endereço do túnel (<tunnel endpoint host>); verifique a internet"
[[nodiscard]] std::string tunnel_resolution_message();

// The complete WireGuard configuration text: LF line ends, the optional MTU, PresharedKey and
// PersistentKeepalive lines only when set, values exactly as held.
[[nodiscard]] std::string wireguard_config_text(std::string_view private_key, const DeviceConfig& config,
                                                std::string_view endpoint);

// A host name's addresses as IP literals ("192.0.2.1", "2001:db8::1"), in the resolver's order;
// empty when the lookup fails. Blocks.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system resolver (getaddrinfo).
[[nodiscard]] Resolver system_resolver();

// The first entry that gives an IPv4 address, as "a.b.c.d:port". A literal "a.b.c.d:port" or
// "[v6]:port" is taken as it is; otherwise the text is split at its last colon into a host name,
// looked up, and a decimal port 0..65535. Entries that do not parse, do not resolve, or give only
// IPv6 addresses are skipped. Blocks on the lookups.
[[nodiscard]] std::optional<std::string> choose_endpoint(const std::vector<std::string>& endpoints,
                                                         const Resolver& resolve);

// What a bring-up works with. The vault, the server call and the lookups block, so they run on
// `blocking`; the helper request runs on the caller's executor. The referenced objects, and the
// policy, outlive the bring-up. Inside a coroutine, build it as a named variable first: GCC 12
// destroys a braced temporary written inside a co_await expression twice.
struct TunnelContext {
  Vault& vault;
  HelperLink& helper;
  asio::any_io_executor blocking;
  ApiTarget api_target{};
  Resolver resolve = system_resolver();
  // Held while a refreshed configuration is stored, which happens only while the vault still
  // holds the token it was fetched with (the enrollment commands hold it too).
  rt::TaskMutex* enrollment_lock = nullptr;
};

// Brings the tunnel up: the device's token and key from the vault, the configuration (fetched from
// the server first when `refresh_first`, else or on a failed fetch the stored one), the endpoint,
// then tunnel_up to the helper. Succeeds once the helper has accepted the request; fails with the
// texts above, the helper link's error or the helper's refusal. Nothing before the helper request
// changes the tunnel, and the helper is contacted only with a complete text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> bring_up_tunnel(const Policy& policy,
                                                                                bool refresh_first,
                                                                                TunnelContext context);

}  // namespace tavo
