// run_command on Windows: arguments reach the program intact, output and exit code, start errors,
// children started at the same time by different threads, and tools that hang or leave a process
// behind on their pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/run_command.h"
#include "tests/windows/win_support.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using wintest::ScopedEnv;
using wintest::TempDir;

TEST(RunCommandWin, ArgumentsArriveExactly_OutputAndExitCode) {
  TempDir dir;
  const auto tool = wintest::place_standin(dir.path(), L"tool.exe");
  const auto log = dir.path() / L"calls.txt";
  ScopedEnv log_env("TAVO_STANDIN_LOG", log.wstring());
  ScopedEnv out("TAVO_STANDIN_OUT_TOOL", L"  saída do programa \r\n");
  const std::vector<std::string> args = {"name=Varnel Tavo", "", "a\"b", "C:\\dir with space\\",
                                         "\\\\x\\\\\"y",     "ç"};
  auto r = run_command(narrow(tool.wstring()), args);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "saída do programa");
  const auto calls = wintest::recorded_calls(log);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> expected = {"tool"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(calls[0], expected);

  ScopedEnv code("TAVO_STANDIN_EXIT_TOOL", L"3");
  r = run_command(narrow(tool.wstring()), {});
  EXPECT_FALSE(r.success);
}

// Windows tools print into a pipe in their console's code page (the OEM one: 850 on a Brazilian
// Windows, 437 under Wine), Go programs such as wireguard.exe in UTF-8: both come out as UTF-8 text.
TEST(RunCommandWin, ToolOutputInTheConsoleCodePage_ComesOutAsUtf8) {
  TempDir dir;
  const auto tool = narrow(wintest::place_standin(dir.path(), L"tool.exe").wstring());
  ScopedEnv log("TAVO_STANDIN_LOG", (dir.path() / L"calls.txt").wstring());
  const std::string text = "Acesso negado: serviço inválido, é só usá-lo";  // letters every OEM code page has
  const struct {
    const char* variable;
    const char* name;
  } cases[] = {{"TAVO_STANDIN_OEM_TOOL", "code page"}, {"TAVO_STANDIN_OUT_TOOL", "UTF-8"}};
  for (const auto& c : cases) {
    ScopedEnv out(c.variable, widen(text));
    EXPECT_EQ(run_command(tool, {}).output, text) << c.name;
  }
}

// A program named without a path is the system's own, in the system folder: never one in the current
// folder or beside this program, which the system's program search would look at first.
TEST(RunCommandWin, BareName_IsTheSystemFoldersProgramOnly) {
  TempDir dir;
  ScopedEnv log("TAVO_STANDIN_LOG", (dir.path() / L"calls.txt").wstring());
  wintest::place_standin(dir.path(), L"tavo-only-here.exe");
  wintest::place_standin(wintest::own_dir(), L"tavo-only-beside.exe");
  {
    wintest::ScopedCurrentDir current(dir.path());
    for (const char* name : {"tavo-only-here", "tavo-only-here.exe", "tavo-only-beside"}) {
      const auto r = run_command(name, {});
      EXPECT_FALSE(r.success) << name;
      EXPECT_NE(r.output.find("os error 2"), std::string::npos) << name << ": " << r.output;
    }
  }
  std::filesystem::remove(wintest::own_dir() / L"tavo-only-beside.exe");
  EXPECT_EQ(wintest::recorded_calls(dir.path() / L"calls.txt").size(), 0u);
  // The system's own (Wine's cmd.exe): found by bare name.
  EXPECT_TRUE(run_command("cmd", {"/c", "exit 0"}).success);
}

TEST(RunCommandWin, MissingProgram_FailsWithStartError) {
  const auto r = run_command("varnel-tavo-no-such-program", {"x"});
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.output.find("os error 2"), std::string::npos) << r.output;
}

// A child that another thread starts while ours runs must not hold our pipes: the quick commands
// all finish while slow children, started in between, still wait for their gate.
TEST(RunCommandWin, ConcurrentChildren_DoNotInheritEachOthersPipes) {
  TempDir dir;
  const auto quick = narrow(wintest::place_standin(dir.path(), L"quick.exe").wstring());
  const auto gated = narrow(wintest::place_standin(dir.path(), L"gated.exe").wstring());
  const auto gate = dir.path() / L"open";
  ScopedEnv wait("TAVO_STANDIN_WAIT_GATED", gate.wstring());

  std::atomic<bool> stop{false};
  auto quick_runs = std::async(std::launch::async, [&] {
    int runs = 0;
    while (!stop && runs < 400) {
      if (!run_command(quick, {}).success) return -1;
      ++runs;
    }
    return runs;
  });
  std::vector<std::future<CommandOutcome>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return run_command(gated, {}); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  // Bounded only so that the fault shows as a failure instead of a hang: the quick thread is stuck
  // for good while any slow child holds its pipe, and the slow ones wait for the gate.
  const bool quick_done = quick_runs.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::ofstream(gate).put('1');
  for (auto& s : slow) {
    const auto r = s.get();
    EXPECT_TRUE(r.success) << r.output;
  }
  ASSERT_TRUE(quick_done) << "a quick command waited for an unrelated child";
  EXPECT_GT(quick_runs.get(), 0);
}

// The tool prints, starts a child on its own pipes, and both wait for gates that never open: at the
// limit the call ends, reports what was printed, and neither process is left.
TEST(RunCommandWin, HangingTool_IsKilledWithWhatItStartedAtTheLimit) {
  TempDir dir;
  const auto hang = wintest::place_standin(dir.path(), L"hang.exe");
  const auto held = wintest::place_standin(dir.path(), L"held.exe");
  ScopedEnv log("TAVO_STANDIN_LOG", (dir.path() / L"calls.txt").wstring());
  ScopedEnv early("TAVO_STANDIN_EARLY_HANG", L"parcial");
  ScopedEnv child("TAVO_STANDIN_CHILD_HANG", held.wstring());
  ScopedEnv hang_gate("TAVO_STANDIN_WAIT_HANG", (dir.path() / L"never").wstring());
  ScopedEnv held_gate("TAVO_STANDIN_WAIT_HELD", (dir.path() / L"never").wstring());

  const auto start = std::chrono::steady_clock::now();
  const auto r = run_command(narrow(hang.wstring()), {}, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, narrow(hang.wstring()) + " não terminou em 1 s: interrompido (parcial)");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(wintest::recorded_calls(dir.path() / L"calls.txt").size(), 2u);  // both had started
  EXPECT_TRUE(wintest::process_ends(L"hang.exe"));
  EXPECT_TRUE(wintest::process_ends(L"held.exe"));
}

// A tool that ends leaving a process that holds its pipes (a service it started, say) is done when
// it ends: the call returns its outcome at once, and the other process is not ours to kill.
TEST(RunCommandWin, ToolThatLeavesAProcessOnItsPipes_ReturnsWhenTheToolEnds) {
  TempDir dir;
  const auto leave = wintest::place_standin(dir.path(), L"leave.exe");
  const auto stays = wintest::place_standin(dir.path(), L"stays.exe");
  const auto gate = dir.path() / L"open";
  ScopedEnv log("TAVO_STANDIN_LOG", (dir.path() / L"calls.txt").wstring());
  ScopedEnv out("TAVO_STANDIN_OUT_LEAVE", L"pronto");
  ScopedEnv child("TAVO_STANDIN_CHILD_LEAVE", stays.wstring());
  ScopedEnv stays_gate("TAVO_STANDIN_WAIT_STAYS", gate.wstring());

  const auto r = run_command(narrow(leave.wstring()), {}, 20s);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "pronto");
  EXPECT_TRUE(wintest::process_running(L"stays.exe"));
  std::ofstream(gate).put('1');
  EXPECT_TRUE(wintest::process_ends(L"stays.exe"));
}

}  // namespace
}  // namespace tavo
