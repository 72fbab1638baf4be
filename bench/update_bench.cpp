// The updater's download of a package from tavo-devserver over TLS on loopback, at 100 MB and at
// 400 MB: throughput beside the curl tool writing the same file in the same run, and the extra
// resident memory of this process while it downloads and verifies.
//
// Fair to curl: the same server and TLS, the same trust (the system's roots plus the development CA,
// which both parse on every transfer), the file written into the same folder, and curl's time its
// own (-w %{time_total}: connection, TLS and the body written), its process start left out. The
// updater is timed from the call to download() (its private
// folder and file, the client, the transfer) and, separately, through verify() (the sealed copy in
// memory and the minisign check), which curl has no counterpart for.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/update/updater.h"
#include "bench/bench_support.h"
#include "common/run_command.h"
#include "tests/support/devserver.h"

namespace {

using tavo::bench::cpu_seconds;
using tavo::bench::load_average;
using tavo::bench::median;

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

// Finds the VmRSS line, skips its six-character label, and lets stol pass over the blanks and stop
// before the unit. Gives 0 when the line is absent.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Figures {
  std::vector<double> curl, curl_process, download, verify;
  std::vector<double> curl_cpu, download_cpu;
  long peak_extra_kib = 0;
};

// This process's resident memory before its first download: the peaks of both sizes are told
// against it, so that a buffer freed after the first size and reused by the second still counts.
long base_kib = 0;

// One package size: its own server (signing a large package takes a while), curl and the updater in
// turns.
bool measure(std::uint64_t size, Figures& f) {
  using namespace tavo;
  test::DevServer server(
      test::DevServer::Options{.extra_args = {"--update-package-size", std::to_string(size)},
                               .ready_within = std::chrono::minutes(5)});
  test::TempDir dir;
  const std::string trust = tavo::bench::write_trust_bundle(dir / "roots.pem", TAVO_DEV_CA_CERT);
  const std::string host(build::CLOUD_HOST);
  UpdaterConfig config{
      .endpoint = "https://" + host + "/api/updates/linux/latest.json?current={{current_version}}",
      .public_key = std::string(build::UPDATE_PUBLIC_KEY),
      .current_version = "1.2.5",
      .download_dir = dir / "updates",
      .target = server.target()};
  auto updater = build_updater(config);
  if (!updater) return std::cerr << updater.error() << "\n", false;
  auto release = (*updater)->check();
  if (!release || !*release) return std::cerr << "no release offered\n", false;

  for (int round = 0; round < kRounds; ++round) {
    const auto curl_file = dir / "curl.bin";
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto t = Clock::now();
    auto out = run_command("curl",
                           {"-sS", "-o", curl_file.string(), "-w", "%{time_total}", "--cacert", trust,
                            "--connect-to", "::127.0.0.1:" + std::to_string(server.port()), (**release).url},
                           std::chrono::minutes(5));
    f.curl_process.push_back(seconds_since(t));
    f.curl_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);
    if (!out.success) return std::cerr << "curl: " << out.output << "\n", false;
    f.curl.push_back(std::stod(out.output));
    std::error_code ec;
    if (std::filesystem::file_size(curl_file, ec) != size) return std::cerr << "curl: short file\n", false;
    std::filesystem::remove(curl_file);

    // Ours, with the memory sampled every 5 ms.
    if (base_kib == 0) base_kib = rss_kib();
    std::atomic<bool> done{false};
    std::atomic<long> peak{rss_kib()};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::uint64_t received = 0;
    cpu = cpu_seconds(RUSAGE_THREAD);
    t = Clock::now();
    auto package = (*updater)->download(
        **release, [&](std::uint64_t n, std::optional<std::uint64_t>) { received += n; });
    f.download.push_back(seconds_since(t));
    f.download_cpu.push_back(cpu_seconds(RUSAGE_THREAD) - cpu);
    t = Clock::now();
    auto verified = package ? (*updater)->verify(**package, **release) : std::expected<void, std::string>{};
    f.verify.push_back(seconds_since(t));
    done = true;
    sampler.join();
    if (!package) return std::cerr << package.error() << "\n", false;
    if (!verified) return std::cerr << verified.error() << "\n", false;
    if (received != size) return std::cerr << "received " << received << "\n", false;
    f.peak_extra_kib = std::max(f.peak_extra_kib, peak.load() - base_kib);
    if (const auto& installer = (*package)->installer()) std::filesystem::remove(*installer);
  }
  return true;
}

void print(std::uint64_t size, const Figures& f) {
  const double mb = static_cast<double>(size) / 1e6;
  const double curl = median(f.curl);
  const double ours = median(f.download);
  const double verify = median(f.verify);
  std::printf("pacote de %.0f MB por TLS em loopback, mediana de %d rodadas alternadas\n", mb, kRounds);
  std::printf("  curl (ferramenta, grava o arquivo): %7.0f MB/s (%.3f s; o processo inteiro %.3f s)\n",
              mb / curl, curl, median(f.curl_process));
  std::printf("  atualizador, só o download:         %7.0f MB/s (%.3f s)  razão %.2f x curl\n", mb / ours,
              ours, curl / ours);
  std::printf(
      "  tempo de CPU do download: curl %.3f s (o processo inteiro), atualizador %.3f s (razão %.2f)\n",
      median(f.curl_cpu), median(f.download_cpu), median(f.curl_cpu) / median(f.download_cpu));
  std::printf("  conferência (cópia selada + minisign): %.3f s\n", verify);
  std::printf("  atualizador, download + conferência: %7.0f MB/s (%.3f s)  razão %.2f x curl\n",
              mb / (ours + verify), ours + verify, curl / (ours + verify));
  std::printf("  memória residente extra durante download + conferência: %ld KiB (pico)\n", f.peak_extra_kib);
}

}  // namespace

int main() {
  std::printf("carga (1/5/15 min) no início: %s\n", load_average().c_str());
  for (const std::uint64_t size : {std::uint64_t{100'000'000}, std::uint64_t{400'000'000}}) {
    Figures f;
    if (!measure(size, f)) return 1;
    print(size, f);
    std::fflush(stdout);
  }
  std::printf("carga (1/5/15 min) no fim: %s\n", load_average().c_str());
  return 0;
}
