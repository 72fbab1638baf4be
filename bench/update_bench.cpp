// The updater's download of a 100 MB package from tavo-devserver over TLS on loopback: throughput
// beside the curl tool writing the same file in the same run, and the extra resident memory of this
// process while it downloads and verifies.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/update/updater.h"
#include "common/run_command.h"
#include "tests/support/devserver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = 100'000'000;
constexpr int kRounds = 3;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace tavo;
  test::DevServer server(
      test::DevServer::Options{.extra_args = {"--update-package-size", std::to_string(kSize)},
                               .ready_within = std::chrono::minutes(3)});
  test::TempDir dir;
  const std::string host(build::CLOUD_HOST);
  UpdaterConfig config{
      .endpoint = "https://" + host + "/api/updates/linux/latest.json?current={{current_version}}",
      .public_key = std::string(build::UPDATE_PUBLIC_KEY),
      .current_version = "1.2.5",
      .download_dir = dir / "updates",
      .target = server.target()};
  auto updater = build_updater(config);
  if (!updater) return std::cerr << updater.error() << "\n", 1;
  auto release = (*updater)->check();
  if (!release || !*release) return std::cerr << "no release offered\n", 1;

  std::vector<double> ours;
  std::vector<double> verify;
  std::vector<double> curl;
  long peak_extra = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The curl tool, writing the same bytes to a file of the same folder.
    const auto curl_file = dir / "curl.bin";
    auto t = Clock::now();
    auto out =
        run_command("curl", {"-sS", "-o", curl_file.string(), "--cacert", TAVO_DEV_CA_CERT, "--connect-to",
                             "::127.0.0.1:" + std::to_string(server.port()), (**release).url});
    curl.push_back(seconds_since(t));
    if (!out.success) return std::cerr << "curl: " << out.output << "\n", 1;
    std::filesystem::remove(curl_file);

    // Ours, with the memory sampled every 5 ms.
    const long base = rss_kib();
    std::atomic<bool> done{false};
    std::atomic<long> peak{base};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::uint64_t received = 0;
    t = Clock::now();
    auto package = (*updater)->download(
        **release, [&](std::uint64_t n, std::optional<std::uint64_t>) { received += n; });
    ours.push_back(seconds_since(t));
    t = Clock::now();
    auto verified = package ? (*updater)->verify(**package, **release) : std::expected<void, std::string>{};
    verify.push_back(seconds_since(t));
    done = true;
    sampler.join();
    if (!package) return std::cerr << package.error() << "\n", 1;
    if (!verified) return std::cerr << verified.error() << "\n", 1;
    if (received != kSize) return std::cerr << "received " << received << "\n", 1;
    peak_extra = std::max(peak_extra, peak.load() - base);
    if (const auto& installer = (*package)->installer()) std::filesystem::remove(*installer);
  }
  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("pacote de %.0f MB por TLS em loopback, mediana de %d rodadas\n", mb, kRounds);
  std::printf("  curl (ferramenta):      %7.0f MB/s (%.2f s)\n", mb / median(curl), median(curl));
  std::printf("  atualizador (download): %7.0f MB/s (%.2f s)  razão %.2f x curl\n", mb / median(ours),
              median(ours), median(curl) / median(ours));
  std::printf("  conferência minisign:   %7.2f s\n", median(verify));
  std::printf("  memória residente extra durante download + conferência: %ld KiB (pico)\n", peak_extra);
  return 0;
}
