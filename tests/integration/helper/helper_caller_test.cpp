// The caller check of the real helper program as a hostile local user would try it: a connection
// handed over to another process, the client's path faked in a private mount namespace, and an
// installed client that others may change; and the writer check's trust in the checked caller.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/run_command.h"
#include "helper/src/platform/caller_check_linux.h"
#include "tests/support/installed_helper.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::InstalledHelper;
namespace fs = std::filesystem;

using test::client_says;
using test::kPongLine;

std::string run_and_read(std::vector<std::string> argv, const fs::path& out) {
  test::ChildProcess p(std::move(argv), {}, out);
  if (!p.wait_for(60s)) return "<hung>";
  return p.out();
}

TEST(HelperCallerTest, ConnectionHandedToAnotherProcessIsNotServed) {
  InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_HELPER_TEST_CLIENT);
  ASSERT_TRUE(helper.start_and_wait());
  // The parent connects and becomes the installed client; its child, which kept the socket,
  // writes. A queue of refused connections ahead slows the helper so the exec wins the race.
  int served = 0;
  std::string last;
  for (int round = 0; round < 20; ++round) {
    last = run_and_read({TAVO_HELPER_ATTACKER, "handoff", helper.endpoint(), helper.client().string(),
                         (helper.root() / "decoy.sock").string(), "300", "{\"cmd\":\"ping\"}"},
                        helper.root() / "attacker-out");
    if (last.starts_with("SERVED")) ++served;
  }
  EXPECT_EQ(served, 0) << last;
  // The client itself is still served.
  EXPECT_EQ(client_says(helper, "{\"cmd\":\"ping\"}"), "OK " + std::string(kPongLine));
  EXPECT_NE(helper.log().find("] chamador recusado (não é o programa instalado): executável diferente do "
                              "cliente instalado"),
            std::string::npos)
      << helper.log();
  EXPECT_EQ(helper.stop(), 0);
}

TEST(HelperCallerTest, ClientPathFakedByABindMountIsNotServed) {
  if (!run_command("unshare", {"-Urm", "true"}).success)
    GTEST_SKIP() << "namespaces de usuário proibidos nesta máquina; teste ignorado";
  InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_HELPER_TEST_CLIENT);
  ASSERT_TRUE(helper.start_and_wait());
  // Another file with the same program in it: only its identity differs from the installed one.
  const auto impostor = helper.root() / "impostor";
  fs::copy_file(TAVO_HELPER_TEST_CLIENT, impostor);
  const std::string script = "mount --bind \"$0\" \"$1\" && exec \"$1\" \"$2\" '{\"cmd\":\"ping\"}'";
  const auto out = run_and_read(
      {"unshare", "-Urm", "sh", "-c", script, impostor.string(), helper.client().string(), helper.endpoint()},
      helper.root() / "ns-out");
  EXPECT_TRUE(out.starts_with("ERR ")) << out;
  EXPECT_EQ(client_says(helper, "{\"cmd\":\"ping\"}"), "OK " + std::string(kPongLine));
  EXPECT_EQ(helper.stop(), 0);
}

TEST(HelperCallerTest, ClientThatOthersMayChangeIsNotServed) {
  InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_HELPER_TEST_CLIENT);
  const auto folder = helper.client().parent_path();
  for (const auto& [path, mode] : {std::pair{folder, 0775}, std::pair{folder, 0757},
                                   std::pair{helper.client(), 0775}, std::pair{helper.client(), 0757}}) {
    SCOPED_TRACE(path.string() + " " + std::to_string(mode));
    fs::permissions(path, fs::perms(mode));
    ASSERT_TRUE(helper.start_and_wait());
    EXPECT_TRUE(client_says(helper, "{\"cmd\":\"ping\"}").starts_with("ERR "));
    EXPECT_NE(helper.log().find("] cliente instalado inseguro, nenhum chamador será atendido: "),
              std::string::npos);
    // Mended while the service runs: served again without a restart.
    fs::permissions(path, fs::perms(0755));
    EXPECT_EQ(client_says(helper, "{\"cmd\":\"ping\"}"), "OK " + std::string(kPongLine));
    EXPECT_EQ(helper.stop(), 0);
  }
}

// Bytes stamped with the pid of the caller checked at connect pass on that check only while that
// caller lives: once it is gone, its pid may name another process, which gets the whole check.
TEST(HelperCallerTest, WriterWithTheCheckedCallersPidPassesOnlyWhileThatCallerLives) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::close(gate[1]);  // lives until the test closes its end
    char c = 0;
    (void)::read(gate[0], &c, 1);
    _exit(0);
  }
  ::close(gate[0]);
  const helper::OwnedFd peer_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, peer, 0)));
  ASSERT_GE(peer_pidfd.get(), 0);
  // An installed client that no process runs: only the trust in the checked caller lets bytes pass.
  test::TempDir dir;
  const auto client = dir.path() / "bin" / "VarnelTavo";
  test::write_file(client, "x");
  const auto writer_check = [&](pid_t writer) {
    helper::Ancillary extra;
    extra.credentials = ucred{writer, ::getuid(), ::getgid()};
    if (writer == ::getpid())
      extra.pidfd = helper::OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, writer, 0)));
    std::optional<helper::FileId> id;
    return helper::check_chunk_writer(extra, /*pidfd_passed=*/true, client.string(), id,
                                      helper::CheckedPeer{peer, peer_pidfd.get()});
  };

  EXPECT_TRUE(writer_check(peer)) << "the checked caller itself";
  const auto other = writer_check(::getpid());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "executável diferente do cliente instalado");

  ::close(gate[1]);
  ASSERT_EQ(::waitpid(peer, nullptr, 0), peer);  // gone: its pid is free for another process
  const auto gone = writer_check(peer);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "processo que escreveu o pedido inacessível");
}

}  // namespace
}  // namespace tavo
