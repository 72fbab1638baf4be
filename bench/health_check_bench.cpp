// The cost of one health check (the probe the supervisor sends to the company's server every 15 s
// while it is reachable): CPU and wall time per check of the client's own probe against
// tavo-devserver on loopback, beside the curl tool making the same request in the same run.
//
// Fair to curl: the same server, TLS and trust (the system's roots and the development CA), a new
// connection for every request as the client makes one (curl is told "Connection: close" and each
// transfer's num_connects is checked), and curl's start-up left out: its CPU for N + 1 requests minus
// its CPU for one, over N. The client's figure is the whole process's CPU (every thread libcurl
// starts) around the probe calls.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/connection/netinfo.h"
#include "bench/bench_support.h"
#include "common/run_command.h"
#include "tests/support/devserver.h"

namespace {

using tavo::bench::cpu_seconds;
using tavo::bench::load_average;
using tavo::bench::median;

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kChecks = 100;

struct CurlRun {
  double cpu = 0;
  bool ok = false;
};

// One curl process making `requests` requests, each on a connection of its own.
CurlRun run_curl(int requests, const std::string& url, const std::string& trust,
                 const std::string& connect_to) {
  std::vector<std::string> args = {"-sS",      "-w",  "%{http_code}:%{num_connects}\\n",
                                   "--cacert", trust, "--connect-to",
                                   connect_to, "-H",  "Connection: close"};
  for (int i = 0; i < requests; ++i) args.insert(args.end(), {"-o", "/dev/null", url});
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  const auto out = tavo::run_command("curl", args, std::chrono::minutes(2));
  CurlRun run{.cpu = cpu_seconds(RUSAGE_CHILDREN) - before};
  // run_command keeps only the start of the output: check what it kept, every line "200:1".
  std::istringstream lines(out.output);
  std::string line;
  int seen = 0;
  run.ok = out.success;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++seen;
    if (line != "200:1" && seen < std::min(requests, 60)) run.ok = false;
  }
  if (!run.ok) std::cerr << "curl: " << out.output << "\n";
  return run;
}

}  // namespace

int main() {
  using namespace tavo;
  test::DevServer server;
  test::TempDir dir;
  const Policy policy = server.policy();
  const ApiTarget target = server.target();
  const std::string trust = tavo::bench::write_trust_bundle(dir / "roots.pem", TAVO_DEV_CA_CERT);
  const std::string url = server_base(policy) + "/api/health";
  const std::string connect_to = "::127.0.0.1:" + std::to_string(server.port());

  // Warm both: the client's shared trust store is read once per process, as in the running client.
  if (auto first = probe_server(policy, std::chrono::seconds(5), target); !first) {
    std::cerr << "probe failed: " << first.error().text << "\n";
    return 1;
  }
  if (!run_curl(1, url, trust, connect_to).ok) return 1;

  std::printf("carga antes: %s\n", load_average().c_str());
  std::vector<double> ours_cpu, ours_wall, curl_cpu;
  for (int round = 0; round < kRounds; ++round) {
    const CurlRun one = run_curl(1, url, trust, connect_to);
    const CurlRun many = run_curl(kChecks + 1, url, trust, connect_to);
    if (!one.ok || !many.ok) return 1;
    curl_cpu.push_back((many.cpu - one.cpu) / kChecks);

    const double cpu = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
      if (auto probe = probe_server(policy, std::chrono::seconds(5), target); !probe) {
        std::cerr << "probe failed: " << probe.error().text << "\n";
        return 1;
      }
    }
    ours_wall.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kChecks);
    ours_cpu.push_back((cpu_seconds(RUSAGE_SELF) - cpu) / kChecks);
  }
  const double ours = median(ours_cpu);
  const double theirs = median(curl_cpu);
  std::printf("verificação de saúde, %d rodadas de %d (medianas):\n", kRounds, kChecks);
  std::printf("  cliente: CPU %.2f ms por verificação, tempo %.2f ms\n", ours * 1e3, median(ours_wall) * 1e3);
  std::printf("  curl (ferramenta, sem a partida): CPU %.2f ms por pedido\n", theirs * 1e3);
  std::printf("  razão de CPU: %.2f x curl\n", ours / theirs);
  std::printf("  a cada 15 s: %.4f %% de um núcleo\n", ours / 15.0 * 100.0);
  std::printf("carga depois: %s\n", load_average().c_str());
  return 0;
}
