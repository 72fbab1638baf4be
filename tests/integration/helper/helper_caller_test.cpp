// The caller check of the real helper program as a hostile local user would try it: a connection
// handed over to another process, the client's path faked in a private mount namespace, and an
// installed client that others may change; and the writer check's trust in the checked caller.
#include <fcntl.h>
#include <sys/socket.h>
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

// The installed client's request, already there at the check, or coming after it, in pieces: each
// piece is the checked caller's own and is served.
TEST(HelperCallerTest, InstalledClientsRequestIsServedHoweverLateAndInPiecesItComes) {
  InstalledHelper helper(TAVO_HELPER_BINARY, TAVO_HELPER_TEST_CLIENT);
  ASSERT_TRUE(helper.start_and_wait());
  const struct {
    const char* name;
    const char* before_ms;
    const char* between_ms;
  } cases[] = {{"at_once", "0", "0"}, {"second_half_late", "0", "50"}, {"both_halves_late", "50", "50"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_and_read({helper.client().string(), "--halves", helper.endpoint(), "{\"cmd\":\"ping\"}\n",
                            c.before_ms, c.between_ms},
                           helper.root() / "halves-out"),
              kPongLine);
  }
  EXPECT_EQ(helper.stop(), 0);
}

// The writer of the next bytes, read without taking them and without a descriptor of it: the
// checked caller's own bytes then need no pidfd, another process's get the whole check.
TEST(HelperCallerTest, PeekNamesTheNextBytesWriterWithoutTakingThemOrOpeningADescriptor) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const helper::OwnedFd reader(sv[0]);
  helper::OwnedFd writer(sv[1]);
  (void)helper::pass_credentials(reader.get());
  const helper::OwnedFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  ASSERT_GE(self.get(), 0);
  const helper::CheckedPeer me{::getpid(), self.get()};
  const auto lowest_free_descriptor = [] {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
  };

  EXPECT_EQ(helper::peek_writer(reader.get()), std::nullopt) << "nothing written yet";
  EXPECT_EQ(helper::next_bytes_from_peer(reader.get(), me), std::nullopt);

  const pid_t child = ::fork();
  if (child == 0) _exit(::send(writer.get(), "ab", 2, 0) == 2 ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  const int free_before = lowest_free_descriptor();
  EXPECT_EQ(helper::peek_writer(reader.get()), child);
  EXPECT_EQ(helper::next_bytes_from_peer(reader.get(), me), false) << "another process's bytes";
  EXPECT_EQ(lowest_free_descriptor(), free_before) << "a descriptor was opened";
  char got[8] = {};
  ASSERT_EQ(::recv(reader.get(), got, sizeof got, 0), 2) << "the peeked bytes were taken";
  EXPECT_EQ(std::string(got, 2), "ab");

  ASSERT_EQ(::send(writer.get(), "c", 1, 0), 1);
  EXPECT_EQ(helper::peek_writer(reader.get()), ::getpid());
  EXPECT_EQ(helper::next_bytes_from_peer(reader.get(), me), true) << "the peer's own bytes";
  ASSERT_EQ(::recv(reader.get(), got, sizeof got, 0), 1);

  writer = helper::OwnedFd();
  EXPECT_EQ(helper::peek_writer(reader.get()), -1) << "the end of the stream";
  EXPECT_EQ(helper::next_bytes_from_peer(reader.get(), me), false);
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
