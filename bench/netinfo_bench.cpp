// What a supervisor cycle pays for network detection when the machine is outside the office.
#include <benchmark/benchmark.h>

#include "app/src/connection/netinfo.h"
#include "app/src/http/http_date.h"

namespace {

// Adapter enumeration and filtering, made every cycle and every second while waiting.
void BM_LocalIpv4Addresses(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavo::local_ipv4_addresses());
}
BENCHMARK(BM_LocalIpv4Addresses);

// Outside the company prefix the decision makes no connection: it should cost next to nothing.
void BM_ProbeInOffice_Outside(benchmark::State& state) {
  const std::vector<tavo::Ipv4> addresses = {asio::ip::make_address_v4("192.168.1.20"),
                                             asio::ip::make_address_v4("172.16.0.5")};
  for (auto _ : state) benchmark::DoNotOptimize(tavo::probe_in_office(addresses));
}
BENCHMARK(BM_ProbeInOffice_Outside);

void BM_ClockSkew(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(tavo::clock_skew("Sun, 13 Dec 2026 12:00:00 GMT", now));
}
BENCHMARK(BM_ClockSkew);

}  // namespace
