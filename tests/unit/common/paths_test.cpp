// Folder lookup: the Windows variables first, then the Linux places.
#include "common/paths.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

// Checks which folder data_dir, settings_dir and log_dir choose for a given environment. Each test
// sets or clears the variables through ScopedEnv and compares whole paths, so the order of
// preference shows in which variable wins.
TEST(PathsTest, WindowsVariablesWinWhenSet) {
  test::ScopedEnv env;
  env.set("ProgramData", "/pd");
  env.set("APPDATA", "/ad");
  env.set("LOCALAPPDATA", "/lad");
  EXPECT_EQ(data_dir(), std::filesystem::path("/pd/Varnel/Tavo"));
  EXPECT_EQ(settings_dir(), std::filesystem::path("/ad/Varnel/Tavo"));
  EXPECT_EQ(log_dir(), std::filesystem::path("/lad/Varnel/Tavo/logs"));
}

TEST(PathsTest, LinuxPlacesWhenUnset) {
  test::ScopedEnv env;
  for (auto v : {"ProgramData", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) env.unset(v);
  env.set("HOME", "/home/ana");
  EXPECT_EQ(data_dir(), std::filesystem::path("/var/lib/varnel-tavo"));
  EXPECT_EQ(settings_dir(), std::filesystem::path("/home/ana/.config/varnel-tavo"));
  EXPECT_EQ(log_dir(), std::filesystem::path("/home/ana/.local/state/varnel-tavo/logs"));
  env.set("XDG_CONFIG_HOME", "/x/config");
  // A relative XDG path is passed over, and the log folder still comes from HOME.
  env.set("XDG_STATE_HOME", "relative/ignored");
  EXPECT_EQ(settings_dir(), std::filesystem::path("/x/config/varnel-tavo"));
  EXPECT_EQ(log_dir(), std::filesystem::path("/home/ana/.local/state/varnel-tavo/logs"));
  // With HOME gone and XDG_STATE_HOME still relative, nothing usable is left and both fall back to
  // the current folder.
  env.unset("HOME");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(settings_dir(), std::filesystem::path("./Varnel/Tavo"));
  EXPECT_EQ(log_dir(), std::filesystem::path("./Varnel/Tavo/logs"));
}

TEST(PathsTest, VariableThatIsNotTextCountsAsUnset) {
  test::ScopedEnv env;
  // The byte FF is not valid UTF-8, so the lookup moves on to HOME.
  env.set("LOCALAPPDATA", "/bad\xFF");
  env.unset("XDG_STATE_HOME");
  env.set("HOME", "/h");
  EXPECT_EQ(log_dir(), std::filesystem::path("/h/.local/state/varnel-tavo/logs"));
}

}  // namespace
}  // namespace tavo
