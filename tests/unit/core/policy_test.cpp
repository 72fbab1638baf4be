// policy.json, settings.json and the autostart entry (the real XDG backend in a temporary home).
#include "app/src/core/policy.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

using test::read_file;
using test::write_file;

// Covers how the policy and the user's own choice are read, and how the two decide whether the
// client starts with the session. Policy text is taken as a whole or replaced by the defaults,
// while a missing or unusable user choice is reported as no choice. The autostart tests write a
// real desktop entry below a temporary folder. They check the start-up path, which only reads the
// settings file, and the user's change, which alters the entry and then saves the choice.
TEST(PolicyTest, ParsesKnownKeysAndKeepsDefaultsForTheRest) {
  Policy p = parse_policy(R"({"lock_autostart":false,"comentario":"TI","server_host":"voz.exemplo"})");
  Policy expected = Policy::defaults();
  expected.lock_autostart = false;
  expected.server_host = "voz.exemplo";
  EXPECT_EQ(p, expected);
}

// One bad member discards the good ones too: in the third case enable_cloud is a valid false, yet
// the result has the default. A byte order mark, a repeated key, text after the object and a top
// level that is not an object are refused likewise.
TEST(PolicyTest, InvalidFilesGiveTheCompleteDefaults) {
  const char* cases[] = {
      "\xEF\xBB\xBF{\"enable_tunnel\":false}",
      R"({"enable_tunnel":false,"enable_tunnel":false})",
      R"({"enable_tunnel":"false","enable_cloud":false})",
      R"({"enable_cloud":false} trailing)",
      R"({"server_ip":10})",
      R"([{"enable_cloud":false}])",
      "",
  };
  for (const char* text : cases) EXPECT_EQ(parse_policy(text), Policy::defaults()) << text;
}

// The byte FF never occurs in UTF-8, so the second file falls back to the defaults. White space
// around the object is accepted.
TEST(PolicyTest, LoadFromFileRefusesNonUtf8AndMissingFiles) {
  test::TempDir dir;
  EXPECT_EQ(load_policy_from(dir / "absent.json"), Policy::defaults());
  write_file(dir / "p.json", "{\"server_host\":\"a\xFF\"}");
  EXPECT_EQ(load_policy_from(dir / "p.json"), Policy::defaults());
  write_file(dir / "q.json", "\n  {\"enable_cloud\": false}\n");
  EXPECT_FALSE(load_policy_from(dir / "q.json").enable_cloud);
}

TEST(PolicyTest, LoadPolicyReadsTheDataFolder) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("ProgramData", dir.path().string());
  write_file(dir.path() / "Varnel" / "Tavo" / "policy.json", R"({"enable_tunnel":false})");
  EXPECT_FALSE(load_policy().enable_tunnel);
}

// An empty optional does not compare equal to false, so these checks keep "off" apart from "no
// choice". The difference matters at start-up, where no choice means that the policy decides.
TEST(SettingsTest, OnlyABooleanIsAChoice) {
  EXPECT_EQ(parse_settings(R"({"autostart":false})"), false);
  EXPECT_EQ(parse_settings("{\n  \"autostart\": true\n}"), true);
  EXPECT_EQ(parse_settings(R"({"autostart":null})"), std::nullopt);
  EXPECT_EQ(parse_settings(R"({})"), std::nullopt);
  EXPECT_EQ(parse_settings(R"({"autostart":"yes"})"), std::nullopt);
  EXPECT_EQ(parse_settings("not json"), std::nullopt);
}

TEST(WindowSettingsTest, OnlyAUsablePlaceAndZoomCount) {
  const WindowPlace place{.x = -20, .y = 40, .width = 1200, .height = 800, .maximized = true};
  struct Case {
    const char* text;
    WindowSettings expected;
  };
  const Case cases[] = {
      {R"({"autostart":true,"window":{"x":-20,"y":40,"width":1200,"height":800,"maximized":true},"zoom":1.25})",
       {place, 1.25}},
      {R"({"window":{"x":-20,"y":40,"width":1200,"height":800}})",
       {WindowPlace{.x = -20, .y = 40, .width = 1200, .height = 800}, std::nullopt}},
      // A newer version's extra members change nothing.
      {R"({"window":{"x":-20,"y":40,"width":1200,"height":800,"maximized":true,"screen":"HDMI-1"},"tema":"escuro"})",
       {place, std::nullopt}},
      // Bad members are left out one by one.
      {R"({"window":{"x":"10","y":40,"width":1200,"height":800},"zoom":1.5})", {std::nullopt, 1.5}},
      {R"({"window":{"y":40,"width":1200,"height":800}})", {}},
      {R"({"window":{"x":0,"y":0,"width":10,"height":800}})", {}},
      {R"({"window":{"x":900000,"y":0,"width":1200,"height":800}})", {}},
      {R"({"window":[0,0,1200,800],"zoom":"2"})", {}},
      {R"({"zoom":0.1})", {}},
      {R"({"zoom":2.5})", {}},
      {R"({"zoom":2})", {std::nullopt, 2.0}},
      {R"([1,2])", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_window_settings(c.text), c.expected) << c.text;
}

TEST(WindowSettingsTest, ZoomSteps) {
  struct Case {
    double from;
    int step;
    double to;
  };
  const Case cases[] = {
      {1.0, 1, 1.1},   {1.1, 1, 1.25}, {1.75, 1, 2.0}, {2.0, 1, 2.0},   {1.0, -1, 0.9},
      {0.67, -1, 0.5}, {0.5, -1, 0.5}, {1.75, 0, 1.0}, {1.3, -1, 1.25}, {1.3, 1, 1.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(next_zoom(c.from, c.step), c.to) << c.from << " " << c.step;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the backend is made and used, so that the entry lands in the temporary folder and
    // not in the real home.
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    entry = dir / "config" / "autostart" / "varnel-tavo.desktop";
    settings = dir / "settings" / "settings.json";
    autostart = make_system_autostart("/opt/Varnel Tavo/VarnelTavo");
  }
  Policy policy(bool autostart_on, bool locked) {
    Policy p = Policy::defaults();
    p.autostart = autostart_on;
    p.lock_autostart = locked;
    return p;
  }
  test::TempDir dir;
  test::ScopedEnv env;
  std::filesystem::path entry;
  std::filesystem::path settings;
  std::unique_ptr<Autostart> autostart;
};

TEST_F(AutostartTest, EntryLaunchesTheClientMinimized) {
  ASSERT_TRUE(autostart->enable());
  const auto text = read_file(entry);
  EXPECT_NE(text.find("Exec=\"/opt/Varnel Tavo/VarnelTavo\" --minimized\n"), std::string::npos) << text;
  EXPECT_TRUE(autostart_enabled(*autostart));
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(autostart_enabled(*autostart));
  EXPECT_TRUE(autostart->disable()) << "disabling twice is not an error";
}

// A percent sign starts a field code in an Exec line, so a literal one is doubled. The dollar sign
// ends up behind two backslashes in the file: one level for the quoted argument and one for the
// string value. A line break would end the line and let the rest of the path, here a second Exec=,
// be read as a key of its own.
TEST_F(AutostartTest, ExecLine_PercentDoubledAndLineBreakRefused) {
  struct Case {
    const char* path;
    const char* exec;  // empty: the entry is refused and not written
  } cases[] = {
      {"/opt/100% Tavo/VarnelTavo", "Exec=\"/opt/100%% Tavo/VarnelTavo\" --minimized\n"},
      {"/opt/%f/Varnel$Tavo", "Exec=\"/opt/%%f/Varnel\\\\$Tavo\" --minimized\n"},
      {"/opt/Tavo\nExec=/tmp/outro/VarnelTavo", ""},
      {"/opt/Tavo\r/VarnelTavo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Removes the entry of the previous case, so that the checks below see only what this path
    // produced. Removing a missing file is not an error.
    std::filesystem::remove(entry);
    auto made = make_system_autostart(c.path);
    const auto enabled = made->enable();
    if (*c.exec == '\0') {
      ASSERT_FALSE(enabled.has_value());
      EXPECT_NE(enabled.error().find("quebra de linha"), std::string::npos) << enabled.error();
      EXPECT_FALSE(std::filesystem::exists(entry));
      continue;
    }
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    EXPECT_NE(read_file(entry).find(c.exec), std::string::npos) << read_file(entry);
  }
}

// When locked, the policy wins even over a stored choice, as in the first case. When unlocked, a
// stored true or false wins, and a null or a missing file falls back to the policy.
TEST_F(AutostartTest, ApplyAtStartUp) {
  struct Case {
    const char* name;
    bool policy_on, locked;
    std::optional<std::string> settings_text;
    bool expected;
  } cases[] = {
      {"defaults_force_on", true, true, R"({"autostart":false})", true},
      {"locked_off", false, true, std::nullopt, false},
      {"unlocked_user_off", true, false, R"({"autostart":false})", false},
      {"unlocked_user_on", false, false, R"({"autostart":true})", true},
      {"unlocked_null_uses_policy", false, false, R"({"autostart":null})", false},
      {"unlocked_no_file_uses_policy", true, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A file left by the previous case would supply a choice to the cases that must run without
    // one.
    std::filesystem::remove(settings);
    if (c.settings_text) write_file(settings, *c.settings_text);
    (void)(c.expected ? autostart->disable() : autostart->enable());  // start from the opposite
    apply_autostart(policy(c.policy_on, c.locked), *autostart, settings);
    EXPECT_EQ(autostart_enabled(*autostart), c.expected) << c.name;
    if (c.settings_text) {
      EXPECT_EQ(read_file(settings), *c.settings_text) << "never written at start-up";
    }
  }
}

// The lock is enforced before anything changes: the entry stays enabled and no settings file
// appears.
TEST_F(AutostartTest, SetAutostartRefusedWhenLocked) {
  ASSERT_TRUE(autostart->enable());
  auto r = set_autostart(policy(true, true), *autostart, false, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O início automático é definido pela política da TI.");
  EXPECT_TRUE(autostart_enabled(*autostart));
  EXPECT_FALSE(std::filesystem::exists(settings));
}

// The policy says on and the user says off, so the entry staying off after apply_autostart can
// only come from the saved file.
TEST_F(AutostartTest, SetAutostartWritesTheChoiceAndTheNextStartKeepsIt) {
  const Policy p = policy(true, false);
  ASSERT_TRUE(set_autostart(p, *autostart, false, settings));
  EXPECT_FALSE(autostart_enabled(*autostart));
  EXPECT_EQ(read_file(settings), "{\n  \"autostart\": false\n}");
  apply_autostart(p, *autostart, settings);
  EXPECT_FALSE(autostart_enabled(*autostart));
  ASSERT_TRUE(set_autostart(p, *autostart, true, settings));
  EXPECT_EQ(read_file(settings), "{\n  \"autostart\": true\n}");
}

TEST_F(AutostartTest, FacilityFailureIsReturnedAndSettingsUntouched) {
  // A plain file takes the place of the folder, so the entry cannot be created. The choice must
  // not be saved then, or the file would claim a setting that never took effect.
  write_file(dir / "config" / "autostart", "a file where the folder should be");
  auto r = set_autostart(policy(true, false), *autostart, true, settings);
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_FALSE(autostart_enabled(*autostart));
  apply_autostart(policy(true, true), *autostart, settings);  // ignored at start-up
}

// The window's members and the autostart choice share settings.json: each writer keeps the other's
// members and any it does not know, and the older reader still finds its choice.
TEST_F(AutostartTest, WindowAndAutostartKeepEachOthersMembers) {
  const Policy p = policy(true, false);
  write_file(settings, R"({"autostart":true,"tema":"escuro"})");
  const WindowSettings place{WindowPlace{.x = 10, .y = 20, .width = 1100, .height = 700}, 1.25};
  write_window_settings(settings, place);
  EXPECT_EQ(parse_settings(read_file(settings)), true);
  EXPECT_EQ(read_window_settings(settings), place);
  EXPECT_NE(read_file(settings).find(R"("tema": "escuro")"), std::string::npos);

  ASSERT_TRUE(set_autostart(p, *autostart, false, settings));
  EXPECT_EQ(parse_settings(read_file(settings)), false);
  EXPECT_EQ(read_window_settings(settings), place);
  EXPECT_NE(read_file(settings).find(R"("tema": "escuro")"), std::string::npos);

  // Only the zoom changes: the place stays.
  write_window_settings(settings, WindowSettings{std::nullopt, 1.5});
  EXPECT_EQ(read_window_settings(settings), (WindowSettings{place.place, 1.5}));
  EXPECT_FALSE(std::filesystem::exists(settings.string() + ".novo"));

  // A damaged file is replaced, not kept half.
  write_file(settings, "{\"autostart\":");
  write_window_settings(settings, place);
  EXPECT_EQ(read_window_settings(settings), place);
  EXPECT_EQ(parse_settings(read_file(settings)), std::nullopt);
}

}  // namespace
}  // namespace tavo
