// What enrollment and a bring-up cost: key generation, the configuration text, and the vault's
// round trips to the Secret Service (run inside scripts/with-keyring.sh).
#include <benchmark/benchmark.h>

#include "app/src/connection/tunnel.h"
#include "app/src/device/enrollment.h"
#include "app/src/device/vault.h"

namespace {

void BM_GenerateKeypair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavo::generate_keypair());
}
BENCHMARK(BM_GenerateKeypair);

void BM_WireguardConfigText(benchmark::State& state) {
  tavo::DeviceConfig config;
  config.address = "10.77.0.23/32";
  config.server_public_key = "U0VSVkVSLXB1YmxpYy1rZXktMDAwMDAwMDAwMDAwMDA=";
  config.endpoints = {"192.0.2.7:51820"};
  config.allowed_ips = {"10.40.8.20/32", "10.40.8.10/32", "10.77.0.1/32"};
  config.mtu = 1420;
  config.keepalive = 25;
  for (auto _ : state) {
    auto endpoint = tavo::choose_endpoint(config.endpoints, tavo::system_resolver());
    if (!endpoint) {
      state.SkipWithError("no endpoint with an IPv4 address");
      break;
    }
    benchmark::DoNotOptimize(
        tavo::wireguard_config_text("cHJpdmF0ZS1rZXktb2YtdGhpcy1kZXZpY2UtMzJiISE=", config, *endpoint));
  }
}
BENCHMARK(BM_WireguardConfigText);

void BM_VaultSetGet(benchmark::State& state) {
  auto vault = tavo::make_platform_vault();
  // A trial write before the loop: without a working vault the benchmark is marked as skipped
  // instead of timing failed calls.
  if (!tavo::vault_set(*vault, tavo::TUNNEL_CONFIG, "{}")) {
    state.SkipWithError("no Secret Service: run inside scripts/with-keyring.sh");
    return;
  }
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  // One iteration is a write followed by a read, so the reported time is for the pair.
  for (auto _ : state) {
    (void)tavo::vault_set(*vault, tavo::TUNNEL_CONFIG, value);
    benchmark::DoNotOptimize(tavo::vault_get(*vault, tavo::TUNNEL_CONFIG));
  }
  // Removes the entry so that no benchmark value stays behind under the tunnel configuration's
  // key.
  tavo::vault_delete(*vault, tavo::TUNNEL_CONFIG);
}
// Runs twice, with values of 44 and 1280 bytes; the argument reaches the function as range(0).
BENCHMARK(BM_VaultSetGet)->Arg(44)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_IsEnrolled(benchmark::State& state) {
  auto vault = tavo::make_platform_vault();
  if (!tavo::vault_set(*vault, tavo::DEVICE_TOKEN, "tok-0123456789abcdef") ||
      !tavo::vault_set(*vault, tavo::WG_PRIVATE_KEY, "cHJpdmF0ZS1rZXktb2YtdGhpcy1kZXZpY2UtMzJiISE=")) {
    state.SkipWithError("no Secret Service: run inside scripts/with-keyring.sh");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tavo::is_enrolled(*vault));
  tavo::vault_clear(*vault);
}
BENCHMARK(BM_IsEnrolled)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
