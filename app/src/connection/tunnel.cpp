// Tunnel bring-up: configuration text, endpoint choice and the request to the helper.
#include "app/src/connection/tunnel.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"
#include "common/logs.h"
#include "common/runtime/blocking.h"
#include "common/text.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

bool is_ipv4_literal(const std::string& text) {
  asio::error_code ec;
  (void)asio::ip::make_address_v4(text, ec);
  return !ec;
}

bool is_ipv6_literal(const std::string& text) {
  asio::error_code ec;
  (void)asio::ip::make_address_v6(text, ec);
  return !ec;
}

// The IPv4 address an entry stands for, without its port; none when it is skipped.
std::optional<std::string> entry_ipv4(const std::string& entry, const Resolver& resolve,
                                      std::uint16_t& port) {
  const auto colon = entry.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto parsed_port = text::parse_port(std::string_view(entry).substr(colon + 1));
  if (!parsed_port) return std::nullopt;
  // Written before the host is judged, so it can hold a value even when the result is none;
  // choose_endpoint reads it only together with an address.
  port = *parsed_port;
  std::string host = entry.substr(0, colon);

  // Literal socket addresses are taken as they are: no lookup.
  if (is_ipv4_literal(host)) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::nullopt;  // IPv6 only
  // An entry such as "2001:db8::1:51820" splits into a host that is itself an IPv6 literal. It
  // could never yield an IPv4 address, so it is dropped here without a lookup, as is ":51820" with
  // its empty host.
  if (host.empty() || is_ipv6_literal(host)) return std::nullopt;

  for (const std::string& address : resolve(host))
    if (is_ipv4_literal(address)) return address;
  return std::nullopt;
}

// Copies the constant text into an owned string, because the error type of the result is
// std::string and the message constants are views.
std::expected<void, std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::string tunnel_resolution_message() {
  return "não foi possível resolver o endereço do túnel (" + std::string(build::TUNNEL_ENDPOINT_HOST) +
         "); verifique a internet";
}

std::string wireguard_config_text(std::string_view private_key, const DeviceConfig& config,
                                  std::string_view endpoint) {
  std::string text;
  auto line = [&text](std::string_view key, std::string_view value) {
    text += key;
    text += " = ";
    text += value;
    text += '\n';
  };
  std::string allowed;
  for (std::size_t i = 0; i < config.allowed_ips.size(); ++i) {
    if (i != 0) allowed += ", ";
    allowed += config.allowed_ips[i];
  }
  text += "[Interface]\n";
  line("PrivateKey", private_key);
  line("Address", config.address);
  // Zero stands for "not set" here and for the keepalive, as the empty string does for the
  // preshared key.
  if (config.mtu != 0) line("MTU", std::to_string(config.mtu));
  text += "\n[Peer]\n";
  line("PublicKey", config.server_public_key);
  if (!config.preshared_key.empty()) line("PresharedKey", config.preshared_key);
  line("AllowedIPs", allowed);
  line("Endpoint", endpoint);
  if (config.keepalive != 0) line("PersistentKeepalive", std::to_string(config.keepalive));
  return text;
}

Resolver system_resolver() {
  // The returned function captures nothing and builds its own context on each call, so calls on
  // different threads share no state.
  return [](const std::string& host) {
    std::vector<std::string> addresses;
    // No address_configured flag: a machine with only loopback still resolves its own names.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::error_code ec;
    // The empty service name leaves the port out of the lookup; only the addresses are read, and
    // the port comes from the configured entry.
    const auto results = resolver.resolve(host, "", asio::ip::resolver_base::flags(), ec);
    if (ec) return addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
    return addresses;
  };
}

std::optional<std::string> choose_endpoint(const std::vector<std::string>& endpoints,
                                           const Resolver& resolve) {
  for (const std::string& entry : endpoints) {
    std::uint16_t port = 0;
    if (auto address = entry_ipv4(entry, resolve, port)) return *address + ":" + std::to_string(port);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<void, std::string>> bring_up_tunnel(const Policy& policy, bool refresh_first,
                                                                  TunnelContext context) {
  // The context is a by-value parameter, so it lives in the coroutine frame across every
  // suspension, and the jobs below can capture it and the locals by reference.
  Vault& vault = context.vault;
  const SecretString token(co_await rt::run_blocking(
      context.blocking, [&vault] { return vault_get(vault, DEVICE_TOKEN).value_or(""); }));
  // A missing entry was read as an empty string, so an absent token and an empty one end the same
  // way, before any request is made.
  if (token.view().empty()) co_return fail(TUNNEL_NOT_ENROLLED);
  const SecretString private_key(co_await rt::run_blocking(
      context.blocking, [&vault] { return vault_get(vault, WG_PRIVATE_KEY).value_or(""); }));
  if (private_key.view().empty()) co_return fail(TUNNEL_KEY_MISSING);

  std::optional<DeviceConfig> config;
  if (refresh_first) {
    auto fetched = co_await rt::run_blocking(context.blocking, [&policy, &token, &context] {
      return fetch_config(policy, token.view(), context.api_target);
    });
    // Revocation ends the bring-up at once: falling through would start the tunnel from the stored
    // configuration. Outcomes other than this and Done do fall through to it.
    if (fetched.kind == ApiOutcome<DeviceConfig>::Revoked) co_return fail(TUNNEL_REVOKED);
    if (fetched.kind == ApiOutcome<DeviceConfig>::Done) {
      // Serialized before fetched.value is moved from below.
      const std::string stored = write_device_config(fetched.value);
      // Keeping the fresh copy is a chore: the bring-up goes on without it. It must not replace
      // the configuration of an enrollment stored while the request ran.
      rt::TaskMutex::Guard held;
      // Without a lock the guard stays empty. With one it is held over both the token check and
      // the write, so the two count as one step for other holders, and it is released at the end
      // of this block, before the endpoint lookup and the helper call.
      if (context.enrollment_lock) held = co_await context.enrollment_lock->lock();
      co_await rt::run_blocking(context.blocking, [&vault, &stored, &token] {
        auto now = vault_get(vault, DEVICE_TOKEN);
        const SecretString current(now.value_or(""));
        if (current.view() == token.view()) (void)vault_set(vault, TUNNEL_CONFIG, stored);
      });
      config = std::move(fetched.value);
    }
  }
  // Still empty when no refresh was asked for or the fetch gave no configuration. A missing stored
  // text and one that does not parse lead to the same error.
  if (!config) {
    auto stored = co_await rt::run_blocking(context.blocking, [&vault]() -> std::optional<DeviceConfig> {
      const auto text = vault_get(vault, TUNNEL_CONFIG);
      if (!text) return std::nullopt;
      auto parsed = parse_device_config(*text);
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    });
    if (!stored) co_return fail(TUNNEL_CONFIG_UNAVAILABLE);
    config = std::move(stored);
  }

  const auto endpoint = co_await rt::run_blocking(
      context.blocking, [&config, &context] { return choose_endpoint(config->endpoints, context.resolve); });
  if (!endpoint) co_return std::unexpected(tunnel_resolution_message());

  std::string text = wireguard_config_text(private_key.view(), *config, *endpoint);
  auto reply = co_await context.helper.call(Request::tunnel_up(std::move(text)));
  // Two kinds of failure: the call itself did not go through, or the helper answered with a
  // refusal and its own message.
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok) co_return std::unexpected(reply->message);
  // Only the endpoint is logged; the configuration text contains the private key and must stay out
  // of the log.
  log_line("túnel solicitado (endpoint " + *endpoint + ")");
  co_return std::expected<void, std::string>{};
}

}  // namespace tavo
