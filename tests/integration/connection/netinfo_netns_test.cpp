// Network detection on real adapters: a child process in a network namespace of its own, with
// addresses of the company's plan on its loopback device (nothing leaves the namespace).
#include <arpa/inet.h>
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
#include <vector>

#include "app/src/connection/netinfo.h"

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

}  // namespace
}  // namespace tavo
