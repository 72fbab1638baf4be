// Network detection on real adapters: a child process in a network namespace of its own, with
// addresses of the company's plan on its loopback device (nothing leaves the namespace).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "app/src/connection/netinfo.h"
#include "app/src/connection/supervisor.h"
#include "app/src/connection/system_deps.h"
#include "tests/support/fake_supervision.h"

namespace tavo {
namespace {

// Runs `body` in a forked child inside a fresh network namespace set up by `ip_commands`, and
// returns what it printed; none when this machine cannot create namespaces.
std::optional<std::string> in_new_netns(const std::vector<std::string>& ip_commands,
                                        const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    for (const auto& command : ip_commands) {
      if (std::system(("ip " + command + " >/dev/null 2>&1").c_str()) != 0) ::_exit(3);
    }
    const std::string out = body();
    (void)::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  if (WEXITSTATUS(status) != 0) return "child failed with " + std::to_string(WEXITSTATUS(status));
  return out;
}

const std::vector<std::string> COMPANY_ADDRESSES = {
    "link set lo up",
    "addr add 10.40.8.5/22 dev lo",                  // in the company LAN
    "addr add 10.40.8.6/22 dev lo preferred_lft 0",  // deprecated: not counted
    "addr add 169.254.3.3/16 dev lo",                // link-local
    "addr add 10.77.0.9/16 dev lo",                  // tunnel network
    "addr add 192.168.7.1/24 dev lo",                // another network
};

// A listener on the company's LAN probe address, as the office's server would have.
int listen_on_probe() {
  const auto office = OfficeProbe::company();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(office.probe.port());
  ::inet_pton(AF_INET, office.probe.address().to_string().c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

// Runs `body` on a thread of its own inside the named namespace; the caller's thread stays where it is.
template <typename Body>
auto in_named_netns(const std::string& name, Body body) {
  decltype(body()) result{};
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) result = body();
    if (fd >= 0) ::close(fd);
  }).join();
  return result;
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// At home on a network that uses the company's range, with the tunnel up: its route carries the
// probe address to the real office, where the probe answers. The probe must leave through the home
// adapter and fail; through the tunnel it would call this the office, the supervisor would stop the
// tunnel as "direto", fail on the next cycle and bring it up again, over and over.
TEST(NetinfoInNamespace, OverlappingHomeNetworkWithTunnelUp_NotInOffice) {
  const std::string id = std::to_string(::getpid());
  const std::string home = "tavo-casa-" + id;
  const std::string office = "tavo-escritorio-" + id;
  if (!sh("ip netns add " + home)) GTEST_SKIP() << "no network namespaces on this machine";
  struct Cleanup {
    std::string home, office;
    ~Cleanup() {
      sh("ip netns del " + home);
      sh("ip netns del " + office);
    }
  } cleanup{home, office};
  ASSERT_TRUE(sh("ip netns add " + office));
  const std::string h = "ip -n " + home + " ";
  const std::string o = "ip -n " + office + " ";
  for (const std::string& command :
       {h + "link set lo up",
        // The home network: the company's range, but no office behind it (the other end of the
        // link answers nothing).
        h + "link add home0 type veth peer name home1", h + "addr add 10.40.9.50/22 dev home0",
        h + "link set home0 up", h + "link set home1 up",
        // The tunnel, a link to the office whose route covers the probe address.
        h + "link add tun0 type veth peer name lan0 netns " + office, h + "addr add 10.77.0.9/32 dev tun0",
        h + "link set tun0 up", h + "route add 10.40.8.10/32 dev tun0", o + "link set lo up",
        o + "addr add 10.40.8.10/22 dev lan0", o + "link set lan0 up",
        o + "route add 10.77.0.9/32 dev lan0"}) {
    ASSERT_TRUE(sh(command)) << command;
  }
  const int listener = in_named_netns(office, [] { return listen_on_probe(); });
  ASSERT_GT(listener, 0);

  // Through the routes the office answers: the overlap is real.
  const OfficeProbe company = OfficeProbe::company();
  const bool routed = in_named_netns(home, [&] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect(company.probe, ec);
    return !ec;
  });
  EXPECT_TRUE(routed);
  const auto [addresses, in_office] = in_named_netns(home, [] {
    const auto found = local_ipv4_addresses();
    return std::pair(network_signature(found), probe_in_office(found));
  });
  EXPECT_EQ(addresses, "10.40.9.50");
  EXPECT_FALSE(in_office);

  // Cycle after cycle, as the supervisor goes: the route flapped because the answer followed the
  // tunnel (up: "in the office", so the tunnel went down; down: not, so it came up again). The
  // answer must not depend on the tunnel at all.
  std::vector<bool> answers;
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (const bool tunnel_up : {false, true}) {
      ASSERT_TRUE(sh(h + "link set tun0 " + (tunnel_up ? "up" : "down")));
      if (tunnel_up) {
        ASSERT_TRUE(sh(h + "route replace 10.40.8.10/32 dev tun0"));
      }
      answers.push_back(in_named_netns(home, [] { return probe_in_office(local_ipv4_addresses()); }));
    }
  }
  ::close(listener);
  EXPECT_EQ(answers, std::vector<bool>(6, false));
}

TEST(NetinfoInNamespace, LocalAddresses_PreferredOnlyWithoutIgnoredNetworks) {
  auto out = in_new_netns(COMPANY_ADDRESSES, [] { return network_signature(local_ipv4_addresses()); });
  if (!out) GTEST_SKIP() << "no network namespaces on this machine";
  EXPECT_EQ(*out, "10.40.8.5,192.168.7.1");
}

TEST(NetinfoInNamespace, ProbeInOffice_CompanyValues) {
  struct Case {
    std::vector<std::string> extra;
    bool listening;
    const char* expected;
  };
  const Case cases[] = {
      {{"addr add 10.40.8.10/32 dev lo"}, true, "1"},   // the office: the probe address answers
      {{"addr add 10.40.8.10/32 dev lo"}, false, "0"},  // same range, nothing on the probe port
      {{}, false, "0"},                                 // same range, probe address absent
  };
  for (const auto& c : cases) {
    auto commands = COMPANY_ADDRESSES;
    commands.insert(commands.end(), c.extra.begin(), c.extra.end());
    auto out = in_new_netns(commands, [&] {
      const int fd = c.listening ? listen_on_probe() : -1;
      if (c.listening && fd < 0) return std::string("listen failed");
      const bool in_office = probe_in_office(local_ipv4_addresses());
      if (fd >= 0) ::close(fd);
      return std::string(in_office ? "1" : "0");
    });
    if (!out) GTEST_SKIP() << "no network namespaces on this machine";
    EXPECT_EQ(*out, c.expected) << c.extra.size() << " " << c.listening;
  }
}

// A new or removed address ends the supervisor's wait at once instead of at its next 3 s tick: the
// real wait (a 5 s one after a cycle without a route) races a 1 s timer on the same run time.
TEST(NetinfoInNamespace, AddressAddedOrRemoved_NextCycleStartsAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  for (const char* change : {"addr add 192.168.8.1/24 dev lo", "addr del 192.168.7.1/24 dev lo"}) {
    SCOPED_TRACE(change);
    auto out = in_new_netns({"link set lo up", "addr add 192.168.7.1/24 dev lo"}, [&] {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);  // no keyring: not enrolled, at once
      Policy policy = Policy::defaults();
      policy.server_ip = "127.0.0.1";  // refused at once inside the namespace
      policy.cloud_url = "https://127.0.0.1/tavo";
      // The watch keeps a read pending on the run time: it runs on a thread of its own until the end.
      asio::io_context io;
      auto work = asio::make_work_guard(io);
      std::thread runner([&io] { io.run(); });
      asio::thread_pool blocking(2);
      auto shared = std::make_shared<SharedState>(policy, io.get_executor());
      auto deps = std::make_shared<SystemSupervisorDeps>(policy, make_helper_link("/nenhum/helper.sock"),
                                                         make_platform_vault(), blocking.get_executor());
      Supervisor supervisor(shared, std::make_shared<test::FakeShell>(), deps);
      const auto finish = [&](std::string result) {
        work.reset();
        io.stop();
        runner.join();
        blocking.join();
        return result;
      };
      // The first cycle sees 192.168.7.1 and ends without a route; the first wait starts the watch.
      asio::co_spawn(io, supervisor.cycle(), asio::use_future).get();
      if (const std::string_view state = conn_state_text(shared->status.get().state); state != "sem-acesso")
        return finish("estado " + std::string(state));
      (void)asio::co_spawn(io, deps->wait_for(shared->wake, std::chrono::milliseconds(1)), asio::use_future)
          .get();
      if (std::system(("ip " + std::string(change)).c_str()) != 0) return finish("ip falhou");
      const std::size_t first =
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<std::size_t> {
                asio::steady_timer second(io, std::chrono::seconds(1));
                auto winner = co_await (supervisor.wait() || second.async_wait(asio::use_awaitable));
                co_return winner.index();
              },
              asio::use_future)
              .get();
      return finish(first == 0u ? "ciclo" : "tique");
    });
    if (!out) GTEST_SKIP() << "no network namespaces on this machine";
    EXPECT_EQ(*out, "ciclo");
  }
}

}  // namespace
}  // namespace tavo
