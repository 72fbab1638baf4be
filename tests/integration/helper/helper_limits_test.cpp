// The real helper program against a hostile local user who fills its queue, its memory and its
// log, or plants links in a data folder that user may change.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "helper/src/server.h"
#include "tests/support/helper_calls.h"
#include "tests/support/installed_helper.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::InstalledHelper;
namespace fs = std::filesystem;

using test::kPongLine;
constexpr uid_t kOtherUser = 65534;  // nobody: the hostile local user

using test::connect_unix;

// A line of /proc/<pid>/status in kibibytes ("VmHWM", "VmRSS").
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(HelperLimitsTest, FloodOfRefusedCallersWritesAFewLogLinesWithTheCountLeftOut) {
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  ASSERT_TRUE(helper.start_and_wait());  // caller check on: this test program is refused
  const auto before = helper.log().size();
  for (int i = 0; i < 5000; ++i) {
    const int fd = connect_unix(helper.endpoint());
    if (fd >= 0) ::close(fd);
  }
  // Connected and closed. The helper takes them in order, so a refused ping means it has worked
  // through the flood (however long that took under load); one more a second later is logged.
  EXPECT_EQ(test::raw_exchange(helper.endpoint(), "{\"cmd\":\"ping\"}\n", false), "");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(test::raw_exchange(helper.endpoint(), "{\"cmd\":\"ping\"}\n", false), "");
  // At most one line a second: the lines' own times ("[seconds] chamador recusado") bound their number.
  std::string log;
  std::size_t lines = 0;
  long first = 0, last = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    log = helper.log();
    lines = 0;
    for (auto at = log.find("chamador recusado", before); at != std::string::npos;
         at = log.find("chamador recusado", at + 1)) {
      const auto open = log.rfind('[', at);
      const long when = std::stol(log.substr(open + 1));
      if (lines++ == 0) first = when;
      last = when;
    }
    if (lines >= 2 || std::chrono::steady_clock::now() >= deadline) break;
    // The last line may come after the socket has closed; under a slow build the flood can still
    // be worked through then, its refusals left out: one more refused caller a second later.
    std::this_thread::sleep_for(1100ms);
    (void)test::raw_exchange(helper.endpoint(), "{\"cmd\":\"ping\"}\n", false);
  }
  EXPECT_LE(lines, static_cast<std::size_t>(last - first) + 2) << log.substr(before);
  EXPECT_GE(lines, 2u);
  EXPECT_NE(log.find(" recusas omitidas\n"), std::string::npos) << log.substr(before);
  EXPECT_EQ(helper.stop(), 0);
}

TEST(HelperLimitsTest, ManyCallersSendingAlmostTheLineLimitDoNotGrowTheHelper) {
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  ASSERT_TRUE(helper.start_and_wait({{"TAVO_DEV", "1"}}));
  const pid_t pid = helper.process().pid();
  const std::string payload(helper::REQUEST_LINE_LIMIT - 1, 'x');  // no line feed
  struct Caller {
    int fd;
    std::size_t sent;
  };
  std::vector<Caller> callers;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_unix(helper.endpoint());
    ASSERT_GE(fd, 0);
    callers.push_back({fd, 0});
  }
  long most_fds = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (bool busy = true; busy && std::chrono::steady_clock::now() < end;) {
    busy = false;
    for (auto& c : callers) {
      if (c.sent == payload.size() || c.fd < 0) continue;
      const ssize_t n =
          ::send(c.fd, payload.data() + c.sent, payload.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(c.fd);  // answered and closed by the helper
        c.fd = -1;
        continue;
      }
      busy = true;
    }
    std::error_code ec;
    long fds = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), e; !ec && it != e;
         it.increment(ec))
      ++fds;
    most_fds = std::max(most_fds, fds);
    std::this_thread::sleep_for(1ms);
  }
  [[maybe_unused]] const long peak_kib = status_kib(pid, "VmHWM");
  for (auto& c : callers)
    if (c.fd >= 0) ::close(c.fd);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Before the limits: every caller's bytes at once, some 200 MiB. Under the sanitizers the figure
  // is theirs (shadow memory, freed blocks held in quarantine), not the helper's.
  EXPECT_LT(peak_kib, 48 * 1024) << "pico de memória do serviço em KiB";
#endif
  EXPECT_LE(most_fds, static_cast<long>(helper::MAX_CONNECTIONS_IN_FLIGHT) + 16);
  // The callers' bytes count until the helper has seen each close; a ping answered at once on
  // arrival may still find them held and is refused as too much. The helper comes back within
  // moments, never stays refusing.
  std::string reply;
  for (int i = 0; i < 100 && reply != kPongLine; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    reply = test::raw_exchange(helper.endpoint(), "{\"cmd\":\"ping\"}\n", false);
  }
  EXPECT_EQ(reply, kPongLine);
  EXPECT_EQ(helper.stop(), 0);
}

// Another local user opens 400 connections and never writes; the helper runs with 256
// descriptors. The client (another user) must still have its ping answered within the ping's own
// deadline: found failing with every place held by silent connections and the queue behind them.
TEST(HelperLimitsTest, SilentConnectionsOfAnotherUserLeaveTheClientServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
  // The other user must reach the socket: its folders are traversable, as the real one is.
  fs::permissions(helper.root(), fs::perms(0711));
  fs::permissions(helper.root() / "run", fs::perms(0755));
  helper.start({{"TAVO_DEV", "1"}}, {}, {"prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(helper.wait_ready());

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t attacker = ::fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
    int opened = 0;
    for (int i = 0; i < 400; ++i)
      if (connect_unix(helper.endpoint()) >= 0) ++opened;  // kept open, silent
    const char byte = static_cast<char>(opened == 400 ? 1 : 0);
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool all_open = ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);

  const auto ping = test::call_helper(helper.endpoint(), Request::ping());
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);
  EXPECT_TRUE(all_open) << "the other user could not open its 400 connections";
  ASSERT_TRUE(ping.has_value()) << ping.error();
  EXPECT_TRUE(ping->ok);
  EXPECT_NE(helper.log().find("chamador recusado (conexões demais do mesmo usuário): uid 65534"),
            std::string::npos)
      << helper.log();
  EXPECT_EQ(helper.stop(), 0);
}

// The data folder given to a root helper, with what a hostile user may have done to it.
struct Planted {
  const char* name;
  std::function<void(const fs::path& data, const fs::path& victim)> plant;
};

TEST(HelperDataFolderTest, LinksAndFoldersOfAnotherUserAreNeverWrittenThrough) {
  const auto as_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0); };
  const Planted cases[] = {
      {"log_link_in_a_folder_of_another_user",
       [&](const fs::path& data, const fs::path& victim) {
         fs::create_directories(data / "logs");
         fs::create_symlink(victim, data / "logs" / "helper.log");
         as_other(data / "logs");
       }},
      {"data_folder_of_another_user",
       [&](const fs::path& data, const fs::path& victim) {
         fs::create_directories(data / "logs");
         fs::create_symlink(victim, data / "logs" / "helper.log");
         fs::create_symlink(victim, data / "varnel-internal-ca.crt");
         as_other(data);
       }},
      {"data_folder_writable_by_others",
       [&](const fs::path& data, const fs::path& victim) {
         fs::create_directories(data / "logs");
         fs::create_symlink(victim, data / "logs" / "helper.log");
         fs::permissions(data, fs::perms(0777));
       }},
      {"logs_folder_is_a_link",
       [&](const fs::path& data, const fs::path& victim) {
         fs::create_directories(data);
         fs::create_directory_symlink(victim.parent_path(), data / "logs");
       }},
      {"tunnel_folder_is_a_link",
       [&](const fs::path& data, const fs::path& victim) {
         fs::create_directories(data);
         fs::create_directory_symlink(victim.parent_path(), data / "tunnel");
       }},
      {"ca_file_is_a_link_in_our_own_folder",
       [&](const fs::path& data, const fs::path& victim) {
         fs::create_directories(data);
         fs::create_symlink(victim, data / "varnel-internal-ca.crt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledHelper helper(TAVO_HELPER_BINARY, std::nullopt);
    test::write_script(helper.tools() / "wg-quick", "exit 0\n");
    test::write_script(helper.tools() / "ip", "exit 1\n");
    test::write_script(helper.tools() / "update-ca-certificates", "exit 0\n");
    const auto victim = helper.root() / "victim" / "passwd";
    fs::create_directories(victim.parent_path());
    test::write_file(victim, "root:x:0:0\n");
    c.plant(helper.data_dir(), victim);
    helper.start({{"TAVO_DEV", "1"}}, {"--trust-store-for-test", (helper.root() / "store").string()});
    ASSERT_TRUE(helper.wait_ready());
    const std::string config = "[Interface]\\nPrivateKey = " + std::string(43, 'A') +
                               "=\\nAddress = 10.77.0.5/32\\n" +
                               "[Peer]\\nPublicKey = " + std::string(43, 'A') +
                               "=\\nAllowedIPs = 10.77.0.1/32\\nEndpoint = 127.0.0.1:51820\\n";
    for (const std::string& request :
         {"{\"cmd\":\"tunnel_up\",\"config\":\"" + config + "\"}\n",
          std::string("{\"cmd\":\"install_ca\"}\n"), std::string("{\"cmd\":\"tunnel_down\"}\n")})
      (void)test::raw_exchange(helper.endpoint(), request, false);
    // Nothing written into the victim's folder, and the victim as it was.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(test::read_file(victim), "root:x:0:0\n");
    EXPECT_EQ(helper.stop(), 0);
  }
}

}  // namespace
}  // namespace tavo
