// run_command against real child processes, also ones that hang, ignore SIGTERM or leave others
// holding their pipes.
#include "common/run_command.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Runs a small child program, or printf, through run_command and checks the success flag and the
// collected text: stdout before stderr, trimmed, cut to 400 characters and made valid UTF-8.
TEST(RunCommandTest, JoinsStdoutThenStderrAndTrims) {
  auto r = run_command(TAVO_TEST_CHILD, {"0", "  saída ", "erro\n"});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "saída erro");
}

TEST(RunCommandTest, NonZeroExitIsFailureWithOutput) {
  auto r = run_command(TAVO_TEST_CHILD, {"3", "", "falhou"});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output, "falhou");
}

TEST(RunCommandTest, KeepsExactlyTheFirst400Characters) {
  // 300 two-byte characters on stdout and as many on stderr, far more than a pipe buffer.
  auto r = run_command(TAVO_TEST_CHILD, {"0", "ç", "é", "300"});
  ASSERT_TRUE(r.success);
  // 300 "ç" from stdout leave room for 100 "é" from stderr.
  EXPECT_EQ(r.output.size(), 800u);  // 400 code points of 2 bytes
  EXPECT_TRUE(r.output.starts_with("çç"));
  // The child writes 140000 bytes to stderr, more than a default Linux pipe holds, so it can only
  // finish if its output is read while it runs.
  auto big = run_command(TAVO_TEST_CHILD, {"0", std::string(1000, 'a'), std::string(70000, 'b'), "2"});
  EXPECT_EQ(big.output, std::string(400, 'a'));
}

TEST(RunCommandTest, InvalidUtf8IsReplaced) {
  auto r = run_command(TAVO_TEST_CHILD, {"0",
                                         "a\xFF"
                                         "b",
                                         ""});
  EXPECT_EQ(r.output,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(RunCommandTest, ArgumentsArePassedAsTheyAre) {
  // No shell is involved: $HOME and the quotes arrive unchanged, and printf repeats its format for
  // each argument.
  auto r = run_command("printf", {"%s|", "a b", "$HOME", "'q'"});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "a b|$HOME|'q'|");
}

TEST(RunCommandTest, MissingProgramReportsTheStartError) {
  auto r = run_command("tavo-no-such-program", {});
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.output.find("tavo-no-such-program"), std::string::npos);
  EXPECT_NE(r.output.find("No such file"), std::string::npos) << r.output;
}

// The processes a script recorded in `file`, one "G <pid>" (must be gone after the call) or
// "K <pid>" (must still run: not ours to kill) a line.
std::vector<std::pair<char, pid_t>> recorded_processes(const std::filesystem::path& file) {
  std::vector<std::pair<char, pid_t>> out;
  std::istringstream lines(test::read_file(file));
  char kind = 0;
  pid_t pid = 0;
  while (lines >> kind >> pid) out.emplace_back(kind, pid);
  return out;
}

// Dead, or a zombie that init has yet to reap. The kill is sent before run_command returns, the end
// comes a moment later: looked for a few seconds at most.
bool ends(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Processes of a test seen running, killed when the test ends, whatever happened.
class Survivors {
 public:
  Survivors() = default;
  Survivors(const Survivors&) = delete;
  Survivors& operator=(const Survivors&) = delete;
  ~Survivors() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
  }
  void add(pid_t pid) { pids_.push_back(pid); }

 private:
  std::vector<pid_t> pids_;
};

struct HangCase {
  const char* name;
  std::string script;  // sh -c; $P names the file of recorded_processes
  std::chrono::milliseconds limit;
  std::size_t recorded;  // lines the script writes to $P before the limit
  CommandOutcome expected;
};

class RunCommandLimitTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(RunCommandLimitTest, EndsWithinTheLimitAndLeavesNothingOfItsOwnRunning) {
  const auto& c = GetParam();
  test::TempDir dir;
  Survivors survivors;
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_command("sh", {"-c", "P='" + (dir / "P").string() + "'\n" + c.script}, c.limit);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.success, c.expected.success);
  EXPECT_EQ(r.timed_out, c.expected.timed_out);
  EXPECT_EQ(r.output, c.expected.output);
  // Not cut short, and not held past the limit and the grace (by a pipe or an ignored SIGTERM).
  if (c.expected.timed_out) {
    EXPECT_GE(took, c.limit);
  }
  EXPECT_LT(took, c.limit + COMMAND_KILL_GRACE + 5s);

  const auto recorded = recorded_processes(dir / "P");
  EXPECT_EQ(recorded.size(), c.recorded) << test::read_file(dir / "P");
  for (const auto& [kind, pid] : recorded) {
    if (kind == 'K') {
      if (::kill(pid, 0) == 0) {
        survivors.add(pid);  // a sleep of ten minutes, alive a moment ago
      } else {
        ADD_FAILURE() << "process " << pid << " was killed";
      }
    } else if (!ends(pid)) {
      ADD_FAILURE() << "process " << pid << " still runs";
      survivors.add(pid);
    }
  }
}

const std::string kTimedOut = "sh não terminou em 1 s: interrompido";

INSTANTIATE_TEST_SUITE_P(
    Hangs, RunCommandLimitTest,
    ::testing::Values(
        HangCase{"sleeps_past_the_limit",
                 "echo G $$ >> \"$P\"\necho parcial\nexec sleep 600",
                 1s,
                 1,
                 {false, kTimedOut + " (parcial)", true}},
        // SIGTERM alone ends neither; the grandchild would hold both pipes open for ten minutes.
        HangCase{"ignores_sigterm_and_a_grandchild_holds_the_pipes",
                 "trap '' TERM\nsleep 600 &\necho G $! >> \"$P\"\necho G $$ >> \"$P\"\n"
                 "echo 'saída até aqui' >&2\nwait\nwait",
                 1s,
                 2,
                 {false, kTimedOut + " (saída até aqui)", true}},
        HangCase{"closed_its_streams_and_runs_on",
                 "echo G $$ >> \"$P\"\nexec sleep 600 >/dev/null 2>&1",
                 1s,
                 1,
                 {false, kTimedOut, true}},
        // Out of reach of the group; the call must not wait for the pipe it holds.
        HangCase{"a_grandchild_in_a_session_of_its_own_holds_the_pipes",
                 "setsid sleep 600 &\necho K $! >> \"$P\"\necho G $$ >> \"$P\"\nexec sleep 600",
                 1s,
                 2,
                 {false, kTimedOut, true}},
        // A tool that leaves a daemon behind (wg-quick's wireguard-go) ends when the tool does, and the
        // daemon is not ours to kill, even when it still holds the pipes.
        HangCase{"ends_leaving_a_grandchild_on_the_pipes",
                 "sleep 600 &\necho K $! >> \"$P\"\necho pronto",
                 5s,
                 1,
                 {true, "pronto", false}},
        HangCase{"ends_in_time", "echo a\nsleep 0.2\necho b >&2\nexit 4", 5s, 0, {false, "a\nb", false}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RunCommandTest, TimedOutReportNamesTheToolAndKeepsWhatItPrintedWithinTheCut) {
  EXPECT_EQ(timed_out_outcome("wg-quick", 30s, "", " \n").output,
            "wg-quick não terminou em 30 s: interrompido");
  EXPECT_EQ(timed_out_outcome("sc", 1500ms, "RUNNING", "").output,
            "sc não terminou em 1500 ms: interrompido (RUNNING)");
  const auto long_output = timed_out_outcome("certutil", 30s, std::string(1000, 'x'), "");
  EXPECT_TRUE(long_output.timed_out);
  EXPECT_FALSE(long_output.success);
  EXPECT_EQ(text::code_point_count(long_output.output), COMMAND_OUTPUT_LIMIT);
  EXPECT_TRUE(long_output.output.starts_with("certutil não terminou em 30 s: interrompido (xxx"));
  EXPECT_TRUE(long_output.output.ends_with("x)"));
}

}  // namespace
}  // namespace tavo
