// One ping to the real helper (connect, request, reply, close) against the same exchange with a
// bare Unix-socket echo process, with the development switch and with the caller check on, the
// system calls each server makes per exchange (perf and strace, when installed), and the helper's open
// descriptors before and after 10 000 connections.   build/<preset>/bench/helper_bench
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/src/helper_link/helper_client.h"
#include "tests/support/installed_helper.h"

namespace {

using tavo::test::InstalledHelper;

constexpr std::string_view kPing = "{\"cmd\":\"ping\"}\n";

// The exchange both servers get: connect, write the line, read until the server closes.
bool round_trip(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kPing.size());
  char buf[512];
  std::size_t got = 0;
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  return ok && got > 0;
}

// A separate process that answers every connection with the line it read, then closes.
class EchoProcess {
 public:
  EchoProcess() : path_((dir_ / "echo.sock").string()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string line;
        char buf[8192];
        for (ssize_t n; line.find('\n') == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
          line.append(buf, static_cast<std::size_t>(n));
        ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }
    ::close(fd);
  }
  ~EchoProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }

 private:
  tavo::test::TempDir dir_;
  std::string path_;
  pid_t pid_ = -1;
};

InstalledHelper& helper() {
  static auto h = [] {
    auto p = std::make_unique<InstalledHelper>(TAVO_HELPER_BINARY, std::nullopt);
    p->start({{"TAVO_DEV", "1"}});
    if (!p->wait_ready()) std::abort();
    return p;
  }();
  return *h;
}

EchoProcess& echo() {
  static EchoProcess e;
  return e;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

void BM_BareEchoRoundTrip(benchmark::State& state) {
  const auto& path = echo().path();
  for (auto _ : state)
    if (!round_trip(path)) state.SkipWithError("echo falhou");
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime();

void BM_HelperPingRoundTrip(benchmark::State& state) {
  const auto path = helper().endpoint();
  for (auto _ : state)
    if (!round_trip(path)) state.SkipWithError("ping falhou");
}
BENCHMARK(BM_HelperPingRoundTrip)->UseRealTime();

// The same through the client's own link (coroutines, deadline timer, reply parsing).
void BM_HelperPingThroughLink(benchmark::State& state) {
  const auto path = helper().endpoint();
  asio::io_context io;
  auto link = tavo::make_helper_link(path);
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ok = co_await tavo::helper_available(*link); }, asio::detached);
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("ping falhou");
  }
}
BENCHMARK(BM_HelperPingThroughLink)->UseRealTime();

void BM_HelperDescriptorsOver10000Connections(benchmark::State& state) {
  const auto path = helper().endpoint();
  const pid_t pid = helper().process().pid();
  for (auto _ : state) {
    const auto before = open_descriptors(pid);
    for (int i = 0; i < 10000; ++i)
      if (!round_trip(path)) state.SkipWithError("ping falhou");
    // Connections end when the reply is written; give the last ones a moment to be closed.
    usleep(200000);
    state.counters["fd_before"] = static_cast<double>(before);
    state.counters["fd_after"] = static_cast<double>(open_descriptors(pid));
  }
}
BENCHMARK(BM_HelperDescriptorsOver10000Connections)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Latencies in microseconds of `count` round trips to each endpoint, taken in turns so that both see
// the same machine; percentiles of each.
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(static_cast<int>(cpu));
  return cpus;
}

bool pin_thread(pid_t tid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(static_cast<std::size_t>(cpu), &set);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread of `pid` on `cpu` (threads it starts later inherit it).
bool pin_process(pid_t pid, int cpu) {
  std::error_code ec;
  bool any = false;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!pin_thread(std::atoi(it->path().filename().c_str()), {cpu})) return false;
    any = true;
  }
  return any;
}

// Run as the installed client (a copy of this program beside the helper), on `cpu` when it is not
// negative: prints "<echo p50> <echo p99> <helper p50> <helper p99>" in microseconds. The two
// servers take turns, and which goes first swaps every round, so that neither always runs right
// after the other.
int latency_child(const std::string& helper_path, const std::string& echo_path, int count, int cpu) {
  if (cpu >= 0 && !pin_thread(0, {cpu})) return 1;
  std::vector<double> echo_us;
  std::vector<double> helper_us;
  echo_us.reserve(static_cast<std::size_t>(count));
  helper_us.reserve(static_cast<std::size_t>(count));
  const auto once = [](const std::string& path, std::vector<double>& into) {
    const auto started = std::chrono::steady_clock::now();
    if (!round_trip(path)) return false;
    into.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    return true;
  };
  for (int i = 0; i < count; ++i) {
    const bool echo_first = i % 2 == 0;
    if (!once(echo_first ? echo_path : helper_path, echo_first ? echo_us : helper_us) ||
        !once(echo_first ? helper_path : echo_path, echo_first ? helper_us : echo_us))
      return 1;
  }
  const auto e = percentiles(echo_us);
  const auto h = percentiles(helper_us);
  std::printf("%.2f %.2f %.2f %.2f\n", e.p50, e.p99, h.p50, h.p99);
  return 0;
}

// Run as the installed client: `count` round trips to `path`, nothing printed.
int pings_child(const std::string& path, int count) {
  for (int i = 0; i < count; ++i)
    if (!round_trip(path)) return 1;
  return 0;
}

// True once every thread of `pid` is traced by `tracer`.
bool traced_by(pid_t pid, pid_t tracer) {
  std::error_code ec;
  bool any = false;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line))
      if (line.starts_with("TracerPid:")) traced = std::atoi(line.c_str() + 10) == tracer;
    if (!traced) return false;
    any = true;
  }
  return any;
}

// System calls of every thread of `pid` per request while the installed client at `client` makes
// `count` round trips to `path`, counted by the kernel's raw_syscalls tracepoint (perf stat, which
// barely slows the server); none when perf is missing or refused.
std::optional<double> count_syscalls_untraced(pid_t pid, const std::filesystem::path& client,
                                              const std::string& path, int count,
                                              const std::filesystem::path& dir) {
  const auto out = dir / ("perf-" + std::to_string(pid));
  tavo::test::ChildProcess perf(
      {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", out.string(), "-p", std::to_string(pid),
       "--", client.string(), "--pings", path, std::to_string(count)},
      {}, dir);
  if (perf.wait_for(std::chrono::minutes(5)) != 0) return std::nullopt;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() && std::isdigit(line[0]))
      return std::atof(line.c_str()) / count;
  return std::nullopt;
}

// The same counted by strace -c attached for just that: the total per request and the calls by
// name. A traced server is so much slower that it finds the next caller already queued, so it
// shows fewer waits than it makes untraced. None when strace is missing or fails.
struct SyscallCount {
  double per_request = 0;
  std::map<std::string, double> by_name;
};

std::optional<SyscallCount> count_syscalls(pid_t pid, const std::filesystem::path& client,
                                           const std::string& path, int count,
                                           const std::filesystem::path& dir) {
  const auto summary = dir / ("strace-" + std::to_string(pid));
  tavo::test::ChildProcess strace({"strace", "-f", "-c", "-o", summary.string(), "-p", std::to_string(pid)},
                                  {}, dir);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!traced_by(pid, strace.pid())) {
    if (!strace.running() || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tavo::test::ChildProcess pings({client.string(), "--pings", path, std::to_string(count)}, {}, dir);
  const bool ok = pings.wait_for(std::chrono::minutes(5)) == 0;
  strace.signal(SIGINT);
  // strace ends with the signal's status once it has written its summary.
  if (!strace.wait_for(std::chrono::seconds(30)) || !ok) return std::nullopt;
  // "% time  seconds  usecs/call  calls  [errors]  syscall": the calls are the fourth column.
  std::ifstream in(summary);
  SyscallCount out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() < 5 || line.starts_with('%') || line.starts_with('-')) continue;
    const double per = std::atof(w[3].c_str()) / count;
    if (w.back() == "total")
      out.per_request = per;
    else
      out.by_name[w.back()] = per;
  }
  if (out.per_request == 0) return std::nullopt;
  return out;
}

std::string breakdown(const SyscallCount& c) {
  std::vector<std::pair<double, std::string>> v;
  for (const auto& [name, n] : c.by_name) v.emplace_back(n, name);
  std::sort(v.rbegin(), v.rend());
  std::string s;
  char buf[96];
  for (const auto& [n, name] : v) {
    std::snprintf(buf, sizeof buf, "%s%s %.2f", s.empty() ? "" : ", ", name.c_str(), n);
    s += buf;
  }
  return s;
}

// One placement of the servers relative to the client: both servers' threads on one core, so that
// the echo and the helper are woken the same way.
struct Placement {
  std::string name;  // prefix of its counters
  int client_cpu = -1;
  int server_cpu = -1;
};

// The client on the last allowed CPU; the servers first on another one (each wake-up crosses
// cores), then on the client's own (a wake-up hands the CPU over). Unpinned when only one CPU is
// allowed. This process keeps to the other CPUs meanwhile.
std::vector<Placement> placements(const std::vector<int>& cpus) {
  if (cpus.size() < 2) return {{"", -1, -1}};
  return {{"", cpus.back(), cpus[cpus.size() - 2]}, {"same_core_", cpus.back(), cpus.back()}};
}

// The caller check on (no TAVO_DEV): the pings come from the installed client, this very program
// copied beside the helper; the echo is measured in the same run, in turns with the helper, both
// pinned alike in each placement.
void BM_CheckedPingAgainstEcho(benchmark::State& state) {
  InstalledHelper checked(TAVO_HELPER_BINARY, std::filesystem::read_symlink("/proc/self/exe"));
  checked.start();
  if (!checked.wait_ready()) {
    state.SkipWithError("o serviço não subiu");
    return;
  }
  const auto cpus = allowed_cpus();
  for (auto _ : state) {
    for (const auto& place : placements(cpus)) {
      if (place.server_cpu >= 0) {
        if (!pin_process(echo().pid(), place.server_cpu) ||
            !pin_process(checked.process().pid(), place.server_cpu)) {
          state.SkipWithError("fixação de CPU falhou");
          return;
        }
        if (cpus.size() > 2) (void)pin_thread(0, std::vector<int>(cpus.begin(), cpus.end() - 2));
      }
      tavo::test::ChildProcess child({checked.client().string(), "--latency", checked.endpoint(),
                                      echo().path(), "20000", std::to_string(place.client_cpu)},
                                     {}, checked.root() / "latency");
      double ep50 = 0, ep99 = 0, hp50 = 0, hp99 = 0;
      if (child.wait_for(std::chrono::minutes(5)) != 0 ||
          std::sscanf(child.out().c_str(), "%lf %lf %lf %lf", &ep50, &ep99, &hp50, &hp99) != 4) {
        state.SkipWithError(("medição falhou: " + child.err()).c_str());
        return;
      }
      std::printf(
          "client on CPU %d, both servers on CPU %d: echo p50 %.1f / p99 %.1f us, helper p50 %.1f / "
          "p99 %.1f us, p50 ratio %.2f\n",
          place.client_cpu, place.server_cpu, ep50, ep99, hp50, hp99, hp50 / ep50);
      state.counters[place.name + "echo_p50_us"] = ep50;
      state.counters[place.name + "echo_p99_us"] = ep99;
      state.counters[place.name + "helper_p50_us"] = hp50;
      state.counters[place.name + "helper_p99_us"] = hp99;
      state.counters[place.name + "p50_ratio"] = hp50 / ep50;
    }
    // Unpinned again for the counting below.
    (void)pin_thread(0, cpus);
    // Counted apart from the timed loop: a counted process is slower.
    constexpr int kCounted = 2000;
    const auto dir = checked.root() / "syscalls";
    const pid_t helper_pid = checked.process().pid();
    const auto e = count_syscalls_untraced(echo().pid(), checked.client(), echo().path(), kCounted, dir);
    const auto h = count_syscalls_untraced(helper_pid, checked.client(), checked.endpoint(), kCounted, dir);
    if (e && h) {
      state.counters["echo_syscalls"] = *e;
      state.counters["helper_syscalls"] = *h;
      std::printf("system calls per exchange over %d (perf): echo %.2f, helper %.2f\n", kCounted, *e, *h);
    } else {
      std::printf("system calls not counted untraced (perf missing or refused)\n");
    }
    const auto te = count_syscalls(echo().pid(), checked.client(), echo().path(), kCounted, dir);
    const auto th = count_syscalls(helper_pid, checked.client(), checked.endpoint(), kCounted, dir);
    if (te && th) {
      if (!e || !h) {
        state.counters["echo_syscalls"] = te->per_request;
        state.counters["helper_syscalls"] = th->per_request;
      }
      std::printf("by name under strace over %d: echo %.2f (%s); helper %.2f (%s)\n", kCounted,
                  te->per_request, breakdown(*te).c_str(), th->per_request, breakdown(*th).c_str());
    } else {
      std::printf("system calls not counted by name (strace missing or refused)\n");
    }
  }
}
BENCHMARK(BM_CheckedPingAgainstEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--latency")
    return latency_child(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc == 4 && std::string_view(argv[1]) == "--pings") return pings_child(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
