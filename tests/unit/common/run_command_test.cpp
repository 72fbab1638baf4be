// run_command against real child processes.
#include "common/run_command.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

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
  EXPECT_EQ(r.output.size(), 800u);  // 400 code points of 2 bytes
  EXPECT_TRUE(r.output.starts_with("çç"));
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

}  // namespace
}  // namespace tavo
